// Text shown to a user made safe for a terminal.
#include "display/shown.h"

#include <cstdint>

#include "display/progress.h"
#include "support/options.h"

namespace tulk {

namespace {

// The length of the printable UTF-8 character at s (at most n bytes), or 0
// where s holds none: a control byte, DEL, a C1 control, a broken sequence.
std::size_t printable_at(const unsigned char* s, std::size_t n) {
    const unsigned char c = s[0];
    if (c >= 0x20 && c < 0x7F) return 1;
    if (c < 0xC2 || c > 0xF4) return 0;
    const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len > n) return 0;
    uint32_t cp = c & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, UTF-16 halves, beyond Unicode, and the C1 controls are no characters to show.
    constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp < 0xA0) return 0;
    return len;
}

constexpr char hex[] = "0123456789abcdef";

void escape(std::string& out, unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

}  // namespace

void put_shown(FILE* out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0, plain = 0;  // text[plain, i) is written as it is
    std::string esc;
    while (i < text.size()) {
        const std::size_t len = s[i] == '\t' ? 1 : printable_at(s + i, text.size() - i);
        if (len > 0) {
            i += len;
            continue;
        }
        std::fwrite(text.data() + plain, 1, i - plain, out);
        esc.clear();
        escape(esc, s[i]);
        std::fwrite(esc.data(), 1, esc.size(), out);
        plain = ++i;
    }
    std::fwrite(text.data() + plain, 1, i - plain, out);
}

std::string quoted(std::string_view name) {
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    bool plain = true;
    for (std::size_t i = 0; i < name.size() && plain;) {
        const std::size_t len = s[i] == '\'' ? 0 : printable_at(s + i, name.size() - i);
        plain = len > 0;
        i += len;
    }
    if (plain) {
        std::string out;
        out.reserve(name.size() + 2);
        out += '\'';
        out += name;
        out += '\'';
        return out;
    }
    std::string out = "$'";
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = s[i];
        const std::size_t len = printable_at(s + i, name.size() - i);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (len == 0) {
            escape(out, c);
        } else {
            out.append(name.substr(i, len));
            i += len;
            continue;
        }
        ++i;
    }
    return out + "'";
}

namespace {

// The backup made for the file at hand and not yet said: its name and its backup's.
struct PendingBackup {
    bool made = false;
    std::string name, as;
};
thread_local PendingBackup pending;

}  // namespace

void tell(const char* what, std::string_view a, const char* join, std::string_view b) {
    if (!verbose) return;
    if (pending.made && join == nullptr) tell_backup_alone();
    if (progress_on) progress_clear();
    std::fputs(what, stdout);
    if (*what != '\0') std::fputc(' ', stdout);
    std::fputs(quoted(a).c_str(), stdout);
    if (join != nullptr) std::printf(" %s %s", join, quoted(b).c_str());
    if (pending.made) std::printf(" (backup: %s)", quoted(pending.as).c_str());
    pending.made = false;
    std::fputc('\n', stdout);
}

void tell_backup(std::string_view name, std::string_view as) {
    if (!verbose) return;
    if (pending.made) tell_backup_alone();
    pending.made = true;
    pending.name.assign(name);
    pending.as.assign(as);
}

void tell_backup_alone() {
    if (!pending.made) return;
    pending.made = false;
    tell("backed up", pending.name, "as", pending.as);
}

}  // namespace tulk
