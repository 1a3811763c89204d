// Trace levels, the function stack, trace and problem lines, the stack check.
#include "trace/trace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "display/progress.h"
#include "display/shown.h"
#include "trace/time.h"

namespace tulk {

thread_local int Vlvl = 1;
thread_local signed char Vflg[256] = {};
FILE* Vout = nullptr;
thread_local Vframe* Vfcts = nullptr;
thread_local int Vflvl = -1;
Vframe Vfctroot = {"?", nullptr};
Vframe Vf = {"???", nullptr};
Vframe Vfct = {"???", nullptr};
bool stdiofl = true;
bool VshowLvl = false;
bool Vshowtim = false;
int Vfshow = 1;
int Vsleep = 0;
int Vminsleep = 1;
int exitstat = 0;

namespace {

// Lines to a standard descriptor are suppressed while stdiofl is off.
bool Vmuted() { return !stdiofl && fileno(Vout) <= 2; }

// The filled format, the newline, and a flush: the line is complete at once.
// Its bytes are shown as a terminal shows text: a name with a control byte in
// it can't move the cursor or change the screen.
[[gnu::format(printf, 1, 0)]] void Vline(const char* fmt, va_list ap) {
    if (progress_on && fileno(Vout) == 2) progress_clear();
    char small[1024];
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string big;
    std::string_view text(small, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof small - 1) : 0);
    if (n >= static_cast<int>(sizeof small)) {
        big.assign(static_cast<size_t>(n), '\0');
        vsnprintf(big.data(), big.size() + 1, fmt, again);
        text = big;
    }
    va_end(again);
    // Newlines that end a message are its own; one inside it is a name's.
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;
    put_shown(Vout, text.substr(0, end));
    fwrite(text.data() + end, 1, text.size() - end, Vout);
    fputc('\n', Vout);
    fflush(Vout);
}

}  // namespace

int Vdmsg(const Vframe* frame, int level, const char* fmt, ...) {
    const int v = Vlvl;
    if (!Vout) {
        if (v >= 5) fprintf(stderr, "### Vdmsg called with Vout null Vlvl=%d ###\n", v);
        return 0;
    }
    Vlvl = 0;  // nothing called while the line is written traces on its own
    if (!Vmuted()) {
        if (VshowLvl) fprintf(Vout, "%d ", level);
        if (Vshowtim) fprintf(Vout, "%s ", Vtime());
        V_df(Vfshow < 0 ? v : Vfshow, frame, ':');
        fputc('\t', Vout);
        va_list ap;
        va_start(ap, fmt);
        Vline(fmt, ap);
        va_end(ap);
        if (Vsleep >= 1) sleep(static_cast<unsigned>(Vsleep));
    }
    Vlvl = v;
    return 0;
}

void V_df(int d, const Vframe* frame, char c) {
    if (!frame) {
        if (Vfct.name) put_shown(Vout, Vfct.name);
    } else {
        if (frame->link && d - 1 > 0) V_df(d - 1, frame->link, ':');
        if (frame->name) put_shown(Vout, frame->name);  // the root's is the program's name
    }
    fputc(c, Vout);
}

int Vpmsg(int /*level*/, const char* fmt, ...) {
    const int v = Vlvl;
    Vlvl = 0;
    if (v > 0 && Vout && !Vmuted()) {
        va_list ap;
        va_start(ap, fmt);
        Vline(fmt, ap);
        va_end(ap);
    }
    Vlvl = v;
    return 0;
}

namespace {

const char* nameof(const Vframe* f) { return f->name ? f->name : ""; }

}  // namespace

int Vchkstk(Vframe* frame, const char* file, int line) {
    if (Vfcts != frame) {
        if (Vlvl >= 2)
            Vpmsg(2, "### Debug stack screwup Vfcts=" VPTR " should be " VPTR " [corrected] file %s line %d.",
                  Vaddr(Vfcts), Vaddr(frame), file, line);
        Vfcts = frame;
    }
    if (!Vfcts) {
        V_TRACE(3, &Vf, "+++ Vfcts is null.");
        return 1;
    }
    if (Vlvl >= 7) Vpmsg(7, "Function stack:");
    // Walk the chain; a second pointer at half speed meets the walk if it loops.
    const Vframe* slow = Vfcts;
    const Vframe* last = nullptr;
    unsigned steps = 0;
    for (const Vframe* cur = Vfcts; cur;) {
        if (Vlvl >= 7) Vpmsg(7, "\t\"%s\"", nameof(cur));
        last = cur;
        cur = cur->link;
        if (++steps % 2 == 0) slow = slow->link;
        if (cur && cur == slow) {
            if (Vlvl >= 3) Vpmsg(3, "### Loop in function stack at \"%s\"", nameof(cur));
            return 1;
        }
    }
    if (last != &Vfctroot) {
        if (Vlvl >= 3) Vpmsg(3, "+++ Warning: Function stack ends at \"%s\", not at Vfctroot", nameof(last));
        return 1;
    }
    return 0;
}

Vlevels Vshare() {
    Vlevels l{Vlvl, {}};
    std::memcpy(l.flg, Vflg, sizeof l.flg);
    return l;
}

void Vadopt(const Vlevels& levels) {
    Vlvl = levels.lvl;
    std::memcpy(Vflg, levels.flg, sizeof Vflg);
    Vfcts = &Vfctroot;
    Vflvl = 0;
}

void dmpstr(const Str* s, const char* name) {
    V_TRACE(1, &Vf, "Str %s=[" VPTR ",%d,%d," VPTR "]", name, Vaddr(s->v), s->l, s->m, Vaddr(s->p));
}

namespace {

// The pop of the frame convention: whatever frame is on top goes.
void Vpop() {
    if (Vfcts) {
        Vfcts = Vfcts->link;
        --Vflvl;
    }
}

void Vpush(Vframe* f, const char* fname) {
    f->name = fname;
    f->link = Vfcts;
    Vfcts = f;
    ++Vflvl;
}

}  // namespace

Frame::Frame(const char* fname) : Vframe{} { Vpush(this, fname); }
Frame::~Frame() { Vpop(); }

CheckedFrame::CheckedFrame(const char* fname, const char* file, int line)
    : Vframe{}, file_(file), line_(line) {
    Vpush(this, fname);
}

CheckedFrame::~CheckedFrame() {
    if (!left_) leave();
}

void CheckedFrame::leave() {
    if (left_) return;
    left_ = true;
    if (Vfcts != this) {
        if (Vlvl >= 2) Vpmsg(2, m_fctbad, nameof(this), file_, line_);
        Vchkstk(this, file_, line_);
    }
    Vpop();
}

}  // namespace tulk
