// The open-file registry: a list in which the record at position i describes descriptor i.
#include "sys/registry.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "display/dsp.h"
#include "display/ipdot.h"
#include "mem/chunk.h"
#include "sys/memcall.h"
#include "trace/trace.h"

namespace tulk {

// Keeps one linked list from openfiles to openfilez, starting with four static records and grown
// on demand. d_newfile registers a descriptor: it appends the records missing up to it, walks to
// its position, then fills in the name, flags and numbers. d_openfile finds a record by the same
// counting walk, and Vfilnam uses that to give a printable name. Records are not unlinked here, so
// a position keeps its record. The dump functions and d_chkfiles only read the list.
constexpr openfileflag_row openfileflag[7] = {
    {F_OPEN, " OPEN"}, {F_SOCK, " SOCK"}, {F_PIPE, " PIPE"}, {F_PNI, " PNI"},
    {F_TERM, " TERM"}, {F_MBOX, " MBOX"}, {0, nullptr},
};

namespace {

// Built-in names of the four static records; the records do not own them.
char n_stdin[] = "stdin";
char n_stdout[] = "stdout";
char n_stderr[] = "stderr";
char n_Vout[] = "Vout";

// The size of a record as handed out by the chunk manager: never less than the record.
int recsize() {
    const int a = memalignsize > 0 ? memalignsize : 8;
    return static_cast<int>(MemAlign(sizeof(openfile), static_cast<std::uintptr_t>(a)));
}

// Position of the last record in the list, -1 when the list is empty.
int lastpos() {
    int n = -1;
    for (const openfile* r = openfiles; r != nullptr; r = r->next) ++n;
    return n;
}

}  // namespace

// Defined last to first, so that each initializer can take the address of the record that follows
// it. The chain then runs 0, 1, 2, 3 from d_stdin to d_Vout, and the zero flgs make Vfileflags
// report CLOSED until d_newfile registers the descriptor.
openfile d_Vout = {nullptr, {n_Vout, 4, 0, nullptr}, 3, 0, 0, 0, 0, 0, 0, 0};
openfile d_stderr = {&d_Vout, {n_stderr, 6, 0, nullptr}, 2, 0, 0, 0, 0, 0, 0, 0};
openfile d_stdout = {&d_stderr, {n_stdout, 6, 0, nullptr}, 1, 0, 0, 0, 0, 0, 0, 0};
openfile d_stdin = {&d_stdout, {n_stdin, 5, 0, nullptr}, 0, 0, 0, 0, 0, 0, 0, 0};

// Head and tail of one list: code that appends must move openfilez as well, or the next append
// would cut off the records in between.
openfile* openfiles = &d_stdin;
openfile* openfilez = &d_Vout;
int openfilemax = 3;
bool Vchknull = false;
// Only a run longer than this counts in Vcntnulls: 64 zero bytes are ignored, 65 are reported.
int Vmaxnull = 64;
// The longest such run over all calls so far; Vcntnulls raises it and does not reset it.
int Vlennull = 0;

namespace {

// Appends closed records until the list reaches descriptor fd. The end of the list, not
// openfilemax, decides what is missing: the option parser may raise openfilemax past it.
bool extend_to(const Vframe* f, int fd) {
    // With records 0 to 3 present and fd 6, last starts at 3 and three records are added, with lfd
    // 4, 5 and 6. Nothing happens when fd is already covered or negative.
    for (int last = lastpos(); last < fd; ++last) {
        V_TRACE(6, f, "File %d descriptor must be created ...", fd);
        void* area = getachunk(recsize(), memalignsize, "openfile");
        // Records appended before the failure stay linked and numbered, so a later call carries on
        // from there.
        if (area == nullptr) return false;
        // The empty braces zero the record whatever the chunk held: next is null, which ends the
        // list, and flgs is 0, which means closed.
        openfile* add = new (area) openfile{};
        if (openfiles == nullptr) {
            openfiles = add;
            V_TRACE(6, f, "File %d first in list ...", fd);
        } else {
            openfilez->next = add;
            V_TRACE(6, f, "File %d added to list ...", fd);
        }
        openfilez = add;
        // The new record stands one past the old last position, which keeps lfd equal to the
        // position that d_chkfiles checks.
        add->lfd = last + 1;
        if (openfilemax < add->lfd) openfilemax = add->lfd;
    }
    return true;
}

// The body of d_newfile: the registered record, or null with the reason traced.
openfile* registered(const Vframe* f, int flags, int fd, const char* name, const char* desc) {
    // Tested before the list is extended, since extend_to would otherwise allocate a record for
    // every number up to fd. The highest descriptor accepted is 255.
    if (fd >= open_max_files) {
        V_TRACE(2, f, "File f=%d >= OPEN_MAX=%d.", fd, open_max_files);
        return nullptr;
    }
    if (!extend_to(f, fd)) return nullptr;

    openfile* rec = openfiles;
    // Counts positions and does not look at lfd. A negative fd never equals i, so the walk runs
    // off the end and is reported below as not found.
    for (int i = 0; rec != nullptr && i != fd; rec = rec->next, ++i) {
        V_TRACEL('s', 6, f, "openfile %d: " VPTR " lfd=%d flgs=%X \"%s\"", i, Vaddr(rec), rec->lfd, rec->flgs,
                 nz(rec->name.v));
    }
    if (rec == nullptr) {
        V_TRACE(3, f, "Can't find File %d descriptor.", fd);
        return nullptr;
    }
    V_TRACE(6, f, "File %d descriptor is " VPTR ".", fd, Vaddr(rec));

    // Refused before the record is written: its name, flags and numbers stay as they were, though
    // records appended on the way remain in the list.
    if ((flags & 0xFF & F_REMOTE) != 0) {
        if (Vletter('s', 3)) {
            Vdmsg(f, 3, "File %d is remote.", fd);
            Vdmsg(f, 3, "%s", m_nothere);
        }
        return nullptr;
    }
    V_TRACEL('s', 6, f, "File %d is local.", fd);

    const char* text = name != nullptr ? name : m_unknown;
    // A name that can't be copied leaves the record without a text: that fails too.
    if (str_dupscm(&rec->name, text, -1, desc != nullptr ? desc : text) == nullptr || rec->name.v == nullptr)
        return nullptr;
    // Set only after the name was copied, so a failed copy doesn't mark the record open. F_OPEN is
    // added whatever the caller passed: F_SOCK alone (2) is stored as 3.
    rec->flgs = static_cast<uint16_t>(flags | F_OPEN);
    rec->rfd = fd;
    rec->lfd = fd;
    rec->offset = 0;
    if (openfilemax < fd) openfilemax = fd;
    return rec;
}

}  // namespace

// Wraps registered() in list checks at level 6 and turns each of its failures into one null result
// with a closing trace.
openfile* d_newfile(int flags, int fd, const char* name, const char* desc) {
    Frame f("d_newfile");
    if (Vlvl >= 6) {
        Vdmsg(&f, 6, "d_newfile(0%o,%d,\"%s\",\"%s\") ...", static_cast<unsigned>(flags), fd, nz(name),
              nz(desc));
        d_chkfiles("before d_newfile");
    }
    openfile* rec = registered(&f, flags, fd, name, desc);
    if (rec != nullptr) {
        if (Vlvl >= 6) d_chkfiles("after d_newfile success");
        return rec;
    }
    if (Vlvl >= 6) d_chkfiles("after d_newfile failure");
    V_TRACE(2, &f, "### Failed for %s", nz(dsps(name, -1)));
    return nullptr;
}

// A pure lookup: unlike d_newfile it adds nothing, and gives null for a negative fd or one past
// the end. It doesn't test flgs, so a record that is still closed is returned too.
openfile* d_openfile(int fd) {
    V_TRACEL('s', 6, &Vf, "d_openfile(%d) ...", fd);
    if (Vlvl >= 6) d_chkfiles("before d_openfile");

    openfile* rec = openfiles;
    for (int i = 0; rec != nullptr && i != fd; rec = rec->next, ++i) {
        V_TRACEL('s', 7, &Vf, "openfile %d: " VPTR " lfd=%d flgs=%X \"%s\"", i, Vaddr(rec), rec->lfd,
                 rec->flgs, nz(rec->name.v));
    }
    if (rec != nullptr) {
        V_TRACEL('s', 7, &Vf, "d_openfile(%d)=" VPTR, fd, Vaddr(rec));
        V_TRACEL('s', 6, &Vf, "openfile %d: " VPTR " lfd=%d flgs=%X \"%s\"", fd, Vaddr(rec), rec->lfd,
                 rec->flgs, nz(rec->name.v));
    } else if (Vletter('s', 2)) {
        Vdmsg(&Vf, 2, "d_openfile(%d) failed.", fd);
    }

    if (Vlvl >= 6) d_chkfiles("after d_openfile");
    return rec;
}

void d_chkfiles(const char* label) {
    int i = 0;
    for (const openfile* r = openfiles; r != nullptr; r = r->next, ++i) {
        V_TRACEL('s', 7, &Vf, "--- openfile %d: " VPTR " lfd=%d flgs=%X \"%s\" [%s]", i, Vaddr(r), r->lfd,
                 r->flgs, nz(r->name.v), nz(label));
        // A mismatch is reported from level 1 on without asking for the letter 's', and is not
        // corrected.
        if (r->lfd != i && Vlvl >= 1)
            Vdmsg(&Vf, 1, "### openfile %d: " VPTR " lfd=%d flgs=%X \"%s\" [%s]", i, Vaddr(r), r->lfd,
                  r->flgs, nz(r->name.v), nz(label));
    }
    V_TRACEL('s', 6, &Vf, "--- openfile list contains %d files.", i);
}

const char* Vfilnam(int fd, FILE* stream) {
    Frame f("Vfilnam");
    auto named = [](int d) -> const char* {
        // Spares the list walk and its traces for numbers that can't be registered. The null test
        // below is still needed, as openfilemax may lie past the end of the list.
        if (d < 0 || d > openfilemax) return nullptr;
        const openfile* r = d_openfile(d);
        return r != nullptr ? r->name.v : nullptr;
    };
    // The stream is asked only when fd gives no name: with fd -1 and stdout, fileno supplies 1 and
    // the name of record 1 is returned. The result is never null.
    const char* name = named(fd);
    if (name == nullptr && stream != nullptr) name = named(fileno(stream));
    return name != nullptr ? name : m_unknown;
}

const char* Vfileflags(int flags) {
    Frame f("Vfileflags");
    constexpr int size = 8192;  // far more than every name of the table together
    static char* text = nullptr;
    // Allocated once and reused, so a result lasts only until the next call, and two calls can't
    // share one message. If the allocation fails the result is null and the next call tries again.
    if (text == nullptr) text = static_cast<char*>(d_malloc(size, nullptr));

    if (text != nullptr) {
        text[0] = '\0';
        if (flags == 0) {
            std::snprintf(text, size, "%s", " CLOSED");
        } else {
            std::size_t len = 0;
            // The row with bit 0 ends the table. Flags 3 give " OPEN SOCK".
            for (const openfileflag_row* row = openfileflag; row->bit != 0; ++row) {
                if ((static_cast<unsigned>(flags) & row->bit) != row->bit) continue;
                const std::size_t n = std::strlen(row->name);
                // Strictly less than size must be used, because the copy below takes the
                // terminating NUL along.
                if (len + n >= size) break;
                std::memcpy(text + len, row->name, n + 1);
                len += n;
            }
            // Reached when no set bit has a name: F_REGISTERED alone gives "[00000040]", while
            // together with F_OPEN it gives just " OPEN".
            if (len == 0) std::snprintf(text, size, "[%08X]", static_cast<unsigned>(flags));
        }
    }
    V_TRACE(7, &f, "Return \"%s\"", nz(text));
    return text;
}

// Counts the records with non-zero flgs at every trace level; only the messages depend on Vlvl.
int Vdmpft() {
    Frame f("Vdmpft");
    int count = 0;
    int i = 0;
    for (const openfile* r = openfiles; r != nullptr; r = r->next, ++i) {
        if (r->flgs != 0) ++count;
        if (Vlvl >= 1) Vpmsg(1, "File%3d ---", i);
        if (Vout != nullptr) std::fflush(Vout);
        if (r->port != 0 || r->addr != 0) {
            if (Vlvl >= 1)
                Vpmsg(1, "File%3d:%s\t\"%s\" %s.%u.", i, nz(Vfileflags(r->flgs)), nz(r->name.v),
                      ipdot(&r->addr), static_cast<unsigned>(r->port));
        } else if (Vlvl >= 1) {
            Vpmsg(1, "file%3d: lfd=%d flgs=%s\t\"%s\"", i, r->lfd, nz(Vfileflags(r->flgs)), nz(r->name.v));
        }
        if (Vout != nullptr) std::fflush(Vout);
    }
    return count;
}

// Writes to Vout whatever Vlvl is, and lists closed records as well.
void Vshowfiles() {
    if (Vout == nullptr) return;
    std::fprintf(Vout, "We have %d open files:\n", openfilemax + 1);
    int i = 0;
    for (const openfile* r = openfiles; r != nullptr; r = r->next, ++i) {
        std::fprintf(Vout, "F%3d: " VPTR "\n", i, Vaddr(r));
        std::fprintf(Vout, "F%3d: lfd=%d rfd=%d..\n", i, r->lfd, r->rfd);
        std::fprintf(Vout, "F%3d: name.l=%d.\n", i, r->name.l);
        std::fprintf(Vout, "F%3d: name.m=%d.\n", i, r->name.m);
        std::fprintf(Vout, "F%3d: name.v=" VPTR "=\"%s\"\n", i, Vaddr(r->name.v), nz(r->name.v));
        std::fprintf(Vout, "F%3d: name.p=" VPTR "=\"%s\"\n", i, Vaddr(r->name.p), nz(r->name.p));
        std::fprintf(Vout, "F%3d: next=" VPTR ".\n", i, Vaddr(r->next));
    }
    std::fflush(Vout);
}

int Vcntnulls(const void* buf, int n) {
    const auto* p = static_cast<const unsigned char*>(buf);
    int best = 0;
    int run = 0;
    // Goes one step past the buffer so that a run reaching its end is closed too; i < n is tested
    // first, so p[n] is not read.
    for (int i = 0; i <= n; ++i) {
        if (i < n && p[i] == 0) {
            ++run;
            continue;
        }
        // A run ends at a non-zero byte or at the end of the buffer.
        if (run > Vmaxnull) {
            if (run > Vlennull) Vlennull = run;
            if (run > best) best = run;
        }
        run = 0;
    }
    return best;
}

}  // namespace tulk
