// Fuzzes the texts of symbolic links: those a walk meets and a move across
// file systems makes anew (readlink, then symlink with the same text), and
// those ln -s is given.
//
// Input: link texts separated by NUL bytes (at most six). A text that begins
// with byte 1 is its third byte onwards repeated to the length its second and
// third bytes give (up to 4096), for the longest texts. A text may name
// anything but what lies outside the scratch directory, since cp -r follows
// the links it meets: a leading "/" becomes "_" and a ".." part "_.".
//
// The texts become links in a tree src (beside a file, some in a
// subdirectory, the first also on its own as "one"), and then:
//   cp -r src copy         src must be as it was;
//   mv -r src <other>/moved, mv one <other>/one, across file systems where
//                          there is a second one (/dev/shm beside /tmp):
//                          every link in moved/src with its text exactly,
//                          the file with its data, src and one gone;
//   ln -s -- TEXT link, ln -s -- TEXT dir: each link with TEXT exactly;
//   rm -r <other>/moved    the tree gone.
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "harness.h"

namespace {

constexpr size_t max_links = 6;

std::string inside(std::string text) {
    if (!text.empty() && text[0] == '/') text[0] = '_';
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        if (end - at == 2 && text.compare(at, 2, "..") == 0) text.replace(at, 2, "_.");
        at = end + 1;
    }
    return text;
}

std::vector<std::string> texts(const uint8_t* data, size_t size) {
    fuzzsup::Reader in{data, size};
    std::vector<std::string> out;
    while (in.more() && out.size() < max_links) {
        std::string t = in.until('\0');
        if (t.size() >= 3 && t[0] == '\1') {
            const size_t len =
                (static_cast<unsigned char>(t[1]) | static_cast<unsigned char>(t[2]) << 8) % 4097;
            const std::string body = t.size() > 3 ? t.substr(3) : "x";
            t.clear();
            while (t.size() < len) t += body;
            t.resize(len);
        }
        out.push_back(inside(t));
    }
    return out;
}

std::string link_name(size_t i) { return (i % 2 ? "sub/L" : "L") + std::to_string(i); }

void expect_link(const std::string& name, const std::string& text, const char* after) {
    std::string got;
    if (!fuzzsup::read_link(name.c_str(), &got))
        fuzzsup::fail("links: after %s, %s is no symbolic link (text of %zu bytes)", after, name.c_str(),
                      text.size());
    if (got != text)
        fuzzsup::fail("links: after %s, %s has the text \"%s\", not \"%s\"", after, name.c_str(), got.c_str(),
                      text.c_str());
}

void expect_gone(const std::string& name, const char* after) {
    if (fuzzsup::exists(name.c_str()))
        fuzzsup::fail("links: after %s, %s is still there", after, name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzsup::initialize(argc, argv, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsup::begin_input();
    const std::vector<std::string> all = texts(data, size);
    const std::string other = fuzzsup::other_scratch().empty() ? "." : fuzzsup::other_scratch();

    fuzzsup::put_dir("src");
    fuzzsup::put_dir("src/sub");
    fuzzsup::put_file("src/f", "F\n");
    std::vector<std::pair<std::string, std::string>> made;  // name below src, text
    for (size_t i = 0; i < all.size(); ++i)
        if (symlink(all[i].c_str(), ("src/" + link_name(i)).c_str()) == 0)
            made.emplace_back(link_name(i), all[i]);
    const bool one = !made.empty() && symlink(made[0].second.c_str(), "one") == 0;

    // The walks go into target directories that exist (a missing one is not made).
    fuzzsup::put_dir("copy");
    fuzzsup::run({"cp", "-r", "src", "copy"});
    for (const auto& [name, text] : made) expect_link("src/" + name, text, "cp -r");

    const std::string moved = other + "/moved/src";
    fuzzsup::put_dir((other + "/moved").c_str());
    fuzzsup::run({"mv", "-r", "src", other + "/moved"});
    for (const auto& [name, text] : made) expect_link(moved + "/" + name, text, "mv -r");
    std::string data_moved;
    if (!fuzzsup::read_all((moved + "/f").c_str(), &data_moved) || data_moved != "F\n")
        fuzzsup::fail("links: after mv -r, %s/f is not the file it was", moved.c_str());
    expect_gone("src", "mv -r");
    if (one) {
        fuzzsup::run({"mv", "one", other + "/one"});
        expect_link(other + "/one", made[0].second, "mv");
        expect_gone("one", "mv");
    }

    fuzzsup::put_dir("dir");
    for (size_t i = 0; i < all.size() && i < 2; ++i) {
        const std::string& text = all[i];
        if (text.empty() || text.size() >= 4096) continue;  // no link can hold these
        fuzzsup::run({"ln", "-s", "--", text, "link"});
        expect_link("link", text, "ln -s");
        unlink("link");
        // Into a directory the link takes the text's last part as its name.
        const std::string field = text.substr(text.rfind('/') + 1);
        fuzzsup::run({"ln", "-s", "--", text, "dir"});
        if (!field.empty() && field != "." && field.size() <= 255) {
            expect_link("dir/" + field, text, "ln -s into a directory");
            unlink(("dir/" + field).c_str());
        }
    }

    fuzzsup::run({"rm", "-r", moved});
    expect_gone(moved, "rm -r");

    fuzzsup::end_input();
    return 0;
}
