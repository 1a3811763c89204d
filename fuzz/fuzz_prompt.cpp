// Fuzzes the answer to the overwrite prompt of -i: every byte of the input
// after the first is standard input, read one answer line per prompt.
//
// The first byte chooses the operation (cp, mv, ln, lc, rm) and which of the
// four targets exist. The run must ask exactly the questions the rules give,
// in order ("Overwrite t/s0? " ...), take the first character of the next
// line as the answer (y, Y, j, J, o, O: yes; anything else, an empty line and
// the end of input: no), and leave each file as that answer says: replaced,
// moved or removed on yes, untouched on no. lc asks twice about a target that
// exists (its link fails, and the copy asks again).
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr int files = 4;

enum class Op { cp, mv, ln, lc, rm };
constexpr Op ops[] = {Op::cp, Op::mv, Op::ln, Op::lc, Op::rm};
constexpr const char* op_names[] = {"cp", "mv", "ln", "lc", "rm"};

std::string source(int i) { return "s" + std::to_string(i); }
std::string target(int i) { return "t/s" + std::to_string(i); }
std::string text(int i) { return "new " + std::to_string(i) + "\n"; }
std::string old_text(int i) { return "old " + std::to_string(i) + "\n"; }

// The answer lines as the prompt reads them.
struct Answers {
    const std::string& in;
    size_t at = 0;
    bool next() {
        if (at >= in.size()) return false;
        const char c = in[at];
        const size_t nl = in.find('\n', at);
        at = nl == std::string::npos ? in.size() : nl + 1;
        return c == 'y' || c == 'Y' || c == 'j' || c == 'J' || c == 'o' || c == 'O';
    }
};

void expect_file(const std::string& name, const std::string* want, const char* why) {
    std::string got;
    const bool there = fuzzsup::read_all(name.c_str(), &got);
    if (want == nullptr) {
        if (fuzzsup::exists(name.c_str())) fuzzsup::fail("prompt: %s is still there (%s)", name.c_str(), why);
    } else if (!there) {
        fuzzsup::fail("prompt: %s is missing (%s)", name.c_str(), why);
    } else if (got != *want) {
        fuzzsup::fail("prompt: %s holds \"%s\", not \"%s\" (%s)", name.c_str(), got.c_str(), want->c_str(),
                      why);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzsup::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzzsup::begin_input();
    const Op op = ops[(data[0] & 7) % 5];
    const unsigned there = data[0] >> 4;  // bit i: target i exists
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);

    fuzzsup::put_dir("t");
    std::vector<std::string> args = {op_names[static_cast<int>(op)], "-i"};
    for (int i = 0; i < files; ++i) {
        const bool exists = (there >> i & 1) != 0;
        if (op == Op::rm) {
            if (exists) fuzzsup::put_file(target(i).c_str(), old_text(i));
            args.push_back(target(i));
            continue;
        }
        fuzzsup::put_file(source(i).c_str(), text(i));
        if (exists) fuzzsup::put_file(target(i).c_str(), old_text(i));
        args.push_back(source(i));
    }
    if (op != Op::rm) args.emplace_back("t");

    std::string out;
    fuzzsup::run(args, in, &out);

    Answers answer{in};
    std::string asked;
    for (int i = 0; i < files; ++i) {
        const std::string src = source(i), trg = target(i), neu = text(i), old = old_text(i);
        const bool exists = (there >> i & 1) != 0;
        const std::string question = "Overwrite " + trg + "? ";
        bool yes = false;
        if (exists) {
            asked += question;
            yes = answer.next();
            if (op == Op::lc && yes) {  // the link fails; the copy asks again
                asked += question;
                yes = answer.next();
            }
        }
        switch (op) {
        case Op::cp:
        case Op::lc: expect_file(trg, exists && !yes ? &old : &neu, yes ? "yes" : "no"); break;
        case Op::mv:
            expect_file(trg, exists && !yes ? &old : &neu, yes ? "yes" : "no");
            expect_file(src, exists && !yes ? &neu : nullptr, yes ? "yes" : "no");
            break;
        case Op::ln: expect_file(trg, exists ? &old : &neu, "a link never replaces"); break;
        case Op::rm: expect_file(trg, exists && !yes ? &old : nullptr, yes ? "yes" : "no"); break;
        }
    }
    if (out != asked) fuzzsup::fail("prompt: asked \"%s\", not \"%s\"", out.c_str(), asked.c_str());

    fuzzsup::end_input();
    return 0;
}
