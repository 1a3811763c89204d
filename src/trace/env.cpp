// The environment as the trace package reads it: a search that ignores
// underscores, and the traced getenv.
#include "trace/env.h"

#include <cstdlib>

#include "display/dsp.h"
#include "support/errs.h"
#include "trace/trace.h"

// Two lookups in the process environment: one walks environ itself to compare names loosely, the
// other leaves the exact match to getenv. Both return pointers into the environment, not copies.
extern char** environ;

namespace tulk {

// When several entries differ only in underscores, the first one in environ's order wins.
char* d_findenv(const char* name) {
    for (char** e = environ; e && *e; ++e) {
        const char* np = name;
        const char* ep = *e;
        bool rejected = false;
        while (*np && *ep) {
            if (*np == '_')
                while (*np == '_') ++np;
            while (*ep == '_') ++ep;
            V_TRACE(7, &Vf, "findenv: Compare %s and %s", dsps(np, -1), dsps(ep, -1));
            if (!*np || *np != *ep) {
                rejected = true;
                break;
            }
            ++np;
            ++ep;
        }
        // The name must run out exactly at the entry's "=": D_cp against D_cpx=1 stops at the x
        // and fails, while D_c_p against D_cp=3 gives "3".
        if (!rejected && *ep == '=') {
            V_TRACE(6, &Vf, "findenv: %s matched %s", name, *e);
            V_TRACE(5, &Vf, "findenv(%s)=%s", name, ep + 1);
            return const_cast<char*>(ep + 1);
        }
        V_TRACE(7, &Vf, "findenv: Rejected due to remainder %s", dsps(ep, -1));
    }
    V_TRACE(6, &Vf, "findenv(%s) not found.", name);
    return nullptr;
}

char* d_getenv(const char* name) {
    char* r = getenv(name);
    V_TRACE(6, &Vf, "getenv(" VPTR ")=" VPTR VERR, Vaddr(name), Vaddr(r), VERRARGS(errno));
    if (r) V_TRACE(4, &Vf, "Getenv(\"%s\")=\"%s\"", name, r);
    else V_TRACE(4, &Vf, "Getenv(\"%s\") failed.", name);
    return r;
}

}  // namespace tulk
