"""The reference for tests/gen/gen.py: what a command line must leave behind.

Written from the README and the man page, not from the code. It takes the trees
as they were before the run (a snapshot: path -> file record), plays the command
on a copy of them and gives the trees that must be there afterwards and the exit
statuses allowed. Where the documents leave a case open it raises Undecided with
the reason, and the case is counted as skipped.

The rules, by the README's sections:
- Operations. The first two letters of the name choose the operation, an
  upper-case first letter turns backups on; `=name` before the first file
  argument and before `--` starts the command line again; trace arguments
  before `--` are taken out. Last argument a directory: every other one goes
  into it under its last path field (the text after the last "/"); exactly two:
  the last is the target file; one argument: it goes into "."; else (more than
  two and the last no directory, or one that is missing) usage, status 255.
  bl changes nothing.
- cp. A new file gets the source's permission bits less the umask, an existing
  one keeps its mode and owner and is written in place; one file under two names
  is left alone; a dangling link as target is refused (17); a directory where a
  file is needed is 21. -p: mode, times and (where permitted) owner; a
  set-user-id bit only where the owner was kept, set-group-id only where the
  group was (a plain copy keeps neither). A FIFO or device named on the command
  line is read; met in a walk it is made anew.
- ln: a hard link, -s a symbolic link whose text is the argument; an existing
  target fails (17); a directory is refused (21) unless -F or -s.
- lc: a link, else a copy (across file systems, or onto an existing target); a
  directory is never copied.
- mv: a rename; across file systems made anew (regular files with mode, times
  and owner, links with their text), then the source goes; a move onto what the
  same run moved there is refused (17). Names that are one file stay one file:
  across file systems the later names of a file of several names that the run
  has copied become links to that copy (Copies and moves); cp -rp likewise,
  where the later name's target is free (an existing target is written in place).
  With backups, a copy moved to its backup name gets no later names, and a walk
  links to a copy made before it only where it has no file for any of its names.
- rm: unlinks; a directory only with -r (else 21); a missing file is 2 (a path
  through a file 20), with -f 0.
- mv, rm, bp, rs refuse an argument whose last name is . or .. (22).
- Walks. cp, ln and lc follow links to directories and refuse one back into a
  directory they are in (40) or a target inside the source (22); mv, rm, bp and
  rs never follow them. The directory of the same name is made below the target
  (the source's permission bits less the umask; cp -rp and mv -r give it the
  source's mode and times once its entries are in; one that was there keeps its
  mode); a target directory that is a link is not followed (20).
  mv -r removes each emptied source directory, one that keeps entries is 39; a
  source goes only once its copy is complete.
- Options. Each command takes the letters and words its row of the table of
  Options gives (TAKES below); any other letter or word, also one given before
  an =name to the command it names, ends the run before anything is touched:
  status 22, the trees as they were. -n leaves an existing target (a dangling
  link too) alone and wins over -i and backups; --update (cp, mv, lc) leaves a
  target alone whose time is later than the source's, to the nanosecond, or the
  same with the same size; -i asks only about existing targets, one prompt at a
  time in the walk's order (mixed answers are taken as the tool asked: each
  prompt's path has the answer fed after it). ln's and lc's -n: a link to
  a directory last is the target's name. -t DIR: every file a source, DIR
  (a directory, else usage and 255) the target directory; -T: exactly two,
  the second the target (else usage, 255; with -t 22). rm -d: an empty
  directory goes, one with entries is 39. -x: a walk makes a directory on
  another file system than its top but does not enter it.
- Backups. Generations f-, f--, ... by style, suffix and count; older ones move
  one further up to the first missing one, the oldest kept is dropped; a file is
  backed up only when it is about to be overwritten or removed. rs copies the
  newest generation found (up to twice the count, a directory passed over) over
  the file, -p as cp -p; a generation that is a symbolic link is made again as
  that link. A walk that makes backups and rs -r pass over an entry whose name
  is a backup name, by the style, of another entry of the same directory. A
  count alone keeps the style, an empty string changes nothing; a suffix with
  "/", or "." or "..", is refused (22) before anything is touched.
- Exit status. The errno of the last failure; -n, a "no", no backup to restore
  and a file that is its own target leave it as it was. Within one walk the
  order of entries is the listing's, so any errno of that walk may be last.
"""

import errno
import os
import stat

ANY = 'any'          # status not decided
NONZERO = 'nonzero'  # some failure, errno not decided


class Undecided(Exception):
    """The documents leave this case open; the reason is counted."""


class Node:
    __slots__ = ('kind', 'mode', 'uid', 'gid', 'mtime', 'data', 'text', 'rdev',
                 'kids', 'up', 'dev', 'loose', 'nlink', 'unsure')

    def __init__(self, kind, mode=None, uid=None, gid=None, mtime=None, dev=None):
        self.kind = kind      # 'd' 'f' 'l' 'p' 'c'
        self.mode = mode      # 0o7777 bits, None: not decided
        self.uid, self.gid, self.mtime = uid, gid, mtime
        self.data = None      # files: (digest, size, sparse)
        self.text = None      # links
        self.rdev = None      # devices
        self.kids = {} if kind == 'd' else None
        self.up = None        # directories: the one above
        self.dev = dev        # the file system it is on
        self.loose = False    # identity (hard links) not decided
        self.nlink = 0        # files: the names it has in the trees
        self.unsure = False   # a file whose close failed: there or not, any data


def field(p):
    """The last path field: the text after the last '/'."""
    return p[p.rfind(b'/') + 1:]


def join(d, name):
    return d + name if d.endswith(b'/') else d + b'/' + name


def plain(p):
    """A name's text without what leaves it the same name: '//' and '/./' as
    '/', no '/' or '/.' at the end."""
    out = b''
    for ch in p:
        if ch == 0x2f and out.endswith(b'/'):
            continue
        out += bytes([ch])
        if out.endswith(b'/./'):
            out = out[:-2]
    if out.endswith(b'/.') and len(out) >= 2:
        out = out[:-1]
    if len(out) > 1 and out.endswith(b'/'):
        out = out[:-1]
    return out


OPS = {b'cp': 'cp', b'co': 'cp', b'ln': 'ln', b'lc': 'lc', b'mv': 'mv', b'mo': 'mv',
       b'rm': 'rm', b'bp': 'bp', b'rs': 'rs', b'bl': 'bl', b'tu': None}


def pick_op(name):
    """(operation or None, backups or None) from a program name; None: unchanged."""
    low = name[:2].lower()
    backups = name[:1].isupper() if name[:1].isalpha() else False
    if low in OPS:
        return OPS[low], backups
    if name[:1].lower() in b'bclmrt' and name[:1]:
        return None, None
    return None, backups


class Style:
    """Backup option strings in the order given (BACKUP, then each +B): count,
    style character, suffix. A string of an unknown style changes nothing;
    a limit no string set is 8."""

    def __init__(self, *texts):
        self.char, self.suffix, self.keep, self.numbered = '-', '', None, False
        self.refused = None  # the last string refused for its suffix, while no later one is taken
        self.refused_env = False
        for i, s in enumerate(texts):
            if s is not None and self.apply(s):
                self.refused_env = i == 0
        if self.keep is None:
            self.keep = 8
        if self.keep == 0:
            raise Undecided('backup string that keeps no generation')

    def apply(self, s):
        s = s.decode('latin-1')
        i = 0
        while i < len(s) and s[i].isdigit():
            i += 1
        count = int(s[:i]) if i else None
        if i == len(s):
            # A count alone sets the number of generations; an empty string changes nothing.
            if count is not None:
                self.refused = None
                self.keep = count
            return
        c, suffix = s[i], s[i + 1:]
        if c not in '-.*;#':
            return
        if '/' in suffix or suffix in ('.', '..'):
            self.refused = s
            return True
        self.refused = None
        # A number as the suffix is the count of generations; with . * ; it numbers them.
        self.numbered = c in '.*;' and suffix.isdigit() and int(suffix) > 0
        self.char, self.suffix = c, ('' if suffix.isdigit() else suffix)
        if c == '#':
            if suffix:
                raise Undecided('suffix with the style #')
            self.keep = count if count is not None else 8
        elif suffix.isdigit():
            self.keep = int(suffix)
        else:
            self.keep = count if count is not None else 1

    def name(self, path, g):
        d, f = path[:path.rfind(b'/') + 1], field(path)
        if self.char == '#':
            return d + b'#' * g + f
        if self.numbered:
            return path + self.char.encode() + str(g).encode()
        return path + (self.char + self.suffix).encode('latin-1') * g

    def decorated(self, f):
        """Whether a name looks like a backup name of this style."""
        if self.char == '#':
            return f.startswith(b'#')
        c = self.char.encode()
        t = f.rstrip(b'0123456789') if self.numbered else f
        return t.endswith(c) or (bool(self.suffix) and f.endswith(self.suffix.encode('latin-1')))

    def backups_among(self, names):
        """The names of one directory that are backup names of another of them:
        one to many generations of it."""
        have = {n for n in names if n not in (b'.', b'..')}
        out = set()
        c = self.char.encode()
        for n in have:
            if self.char == '#':
                k = 1
                while k < len(n) and n[k - 1:k] == b'#':
                    if n[k:] in have:
                        out.add(n)
                    k += 1
            elif self.numbered:
                b, num = numbered_form(n, c)
                if b is None or not num or num[:1] == b'0':
                    continue
                v = int(num)
                if b in have and numbered_form(b, c)[0] is None:
                    out.add(n)
                for o in have:
                    ob, onum = numbered_form(o, c)
                    if ob == b and o != n and int(onum or b'0') < v:
                        out.add(n)
            else:
                unit = (self.char + self.suffix).encode('latin-1')
                t = n
                while len(t) > len(unit) and t.endswith(unit):
                    t = t[:-len(unit)]
                    if t in have:
                        out.add(n)
        return out

    def base(self, path):
        """rs: the name with its backup decoration cut off."""
        d, f = path[:path.rfind(b'/') + 1], field(path)
        if self.char == '#':
            f = f.lstrip(b'#')
        else:
            unit = (self.char + self.suffix).encode('latin-1')
            while f.endswith(unit) and len(f) > len(unit):
                f = f[:-len(unit)]
            if f.endswith(unit):
                raise Undecided('rs of a name that is all decoration')
        if not f:
            raise Undecided('rs of a name that is all decoration')
        return d + f


# The letters and words each command takes (the README's table of which
# command takes which option); every command takes -f, -r, -x, +B, -b,
# --progress, --jobs, --help and --version, every one but bl --verbose and
# --sync. ln's and lc's -n is --no-dereference, their no-clobber the word alone.
ALL_LETTERS = 'fFiInrRsSpPbBuvtTdxa'
ALL_WORDS = [b'force', b'quiet', b'silent', b'interactive', b'no-clobber', b'no-dereference', b'update',
             b'recursive', b'target-directory', b'no-target-directory', b'dir', b'one-file-system', b'symbolic',
             b'preserve', b'archive', b'backup', b'no-backup', b'verbose', b'progress', b'sync', b'jobs', b'help',
             b'version', b'reflink', b'parents']
_TARGET = [b'target-directory', b'no-target-directory']
_OWN = {'cp': ('iInpPuvtTad', [b'force', b'interactive', b'no-clobber', b'no-dereference', b'update', b'preserve',
                               b'archive', b'verbose', b'sync', b'reflink', b'parents'] + _TARGET),
        'ln': ('FiInsSvtT', [b'force', b'interactive', b'no-clobber', b'no-dereference', b'symbolic', b'verbose',
                             b'sync'] + _TARGET),
        'lc': ('FiInsSpPuvtTa', [b'force', b'interactive', b'no-clobber', b'no-dereference', b'update', b'symbolic',
                                 b'preserve', b'archive', b'verbose', b'sync', b'reflink'] + _TARGET),
        'mv': ('iInuvtT', [b'force', b'interactive', b'no-clobber', b'update', b'verbose', b'sync'] + _TARGET),
        'rm': ('iIdv', [b'force', b'interactive', b'dir', b'verbose', b'sync']),
        'bp': ('v', [b'verbose', b'sync']),
        'rs': ('pPv', [b'preserve', b'verbose', b'sync']),
        'bl': ('', [])}
TAKES = {op: ('frRbBx' + own[0], [b'quiet', b'silent', b'recursive', b'one-file-system', b'backup', b'no-backup',
                                   b'progress', b'jobs', b'help', b'version'] + own[1]) for op, own in _OWN.items()}
TAKES[None] = (ALL_LETTERS, ALL_WORDS)  # tulk before its =name takes them all
# The letters added for the habits of the system's commands take the prefix "-" only
# (and so does ln's and lc's -n).
DASH_ONLY = 'uvtTdxa'
LINKS = ('ln', 'lc')


class Refused(Exception):
    """An option the command does not take: the run ends at once with status 22."""


def numbered_form(n, c):
    """(base, digits) of a name base + style character + digits, the character
    not first; (None, None) otherwise or for a number beyond the tool's count."""
    dp = n.rfind(c)
    if dp <= 0:
        return None, None
    num = n[dp + 1:]
    if num and (not num.isdigit() or int(num) > 2 ** 31 - 2):
        return None, None
    return n[:dp], num


class Missing(Exception):
    """-t or --target-directory without its directory: the usage and 255."""


class Cmd:
    """A command line as the tool reads it."""

    def __init__(self, prog, argv, env_backup):
        self.files, self.op, self.backups = [], None, False
        self.flags = set()
        self.refused = False
        self.missing = False
        self.targetdir = None  # -t DIR
        self.given = []  # (letter or word, as given) of every option so far
        self.style_texts = [env_backup]
        args = list(argv)
        if b'--' in args:
            end = args.index(b'--')
        else:
            end = len(args)
        args = [a for i, a in enumerate(args)
                if i >= end or not (len(a) >= 2 and a[:1] == b'%' and a[1:2] in b'DVdv')]
        name = prog
        try:
            self.parse(name, args)
        except Refused:
            self.refused = True
        except Missing:
            self.missing = True
        self.style = Style(*self.style_texts)

    def parse(self, name, args):
        while True:
            op, bk = pick_op(name)
            if op is not None:
                self.op = op
            if bk is not None:
                self.backups = bk
            # What was given before an =name is for the new command too.
            for what, as_given in self.given:
                self.check(what, as_given)
            self.settle()
            restart = None
            more = True
            self.files = []
            self.verbose = False
            i = 0
            while i < len(args):
                a = args[i]
                nxt = args[i + 1] if i + 1 < len(args) else None
                if more and a == b'--':
                    more = False
                elif more and a[:2] == b'--':
                    i += self.word(a, nxt)
                elif more and a[:1] in (b'-', b'+') and len(a) > 1:
                    i += self.option(a, nxt)
                elif more and a in (b'-', b'+'):
                    pass
                elif more and a[:1] == b'=' and not self.files:
                    restart = i
                    break
                else:
                    self.files.append(a)
                i += 1
            self.settle()
            if restart is None:
                break
            name, args = args[restart][1:], args[restart + 1:]

    def check(self, what, as_given):
        """Refused unless the command takes the letter or word (with its prefix)."""
        letters, words = TAKES[self.op]
        if what not in (words if isinstance(what, bytes) else letters):
            raise Refused()
        if isinstance(what, str) and as_given[:1] == b'+' and (
                what in DASH_ONLY or (what == 'n' and self.op in LINKS)):
            raise Refused()

    def settle(self):
        """The letters and words that mean what the command makes of them: -n is
        ln's and lc's --no-dereference ('N'), everyone else's no-clobber ('n');
        -d is cp's --no-dereference and -a's part ('D', links as links), rm's
        --dir ('d'). tulk before its =name takes -n and -d as cp does."""
        given = [w for w, _ in self.given]
        op, links = self.op, self.op in LINKS
        self.flags -= {'n', 'N', 'd', 'D'}
        if b'no-clobber' in given or ('n' in given and not links):
            self.flags.add('n')
        if ('n' in given and links) or (b'no-dereference' in given and op != 'cp'):
            self.flags.add('N')
        if ('d' in given and op in ('cp', None)) or (b'no-dereference' in given and op == 'cp') or \
                'a' in given or b'archive' in given:
            self.flags.add('D')
        if ('d' in given and op == 'rm') or b'dir' in given:
            self.flags.add('d')

    # The option words and the flags they set ("" for a word that changes
    # nothing the model looks at).
    WORDS = {b'force': 'force', b'quiet': 'f', b'silent': 'f', b'interactive': 'i', b'no-clobber': '',
             b'no-dereference': '', b'recursive': 'r', b'symbolic': 's', b'preserve': 'p', b'backup': '+b',
             b'no-backup': '-b', b'verbose': '', b'progress': '', b'sync': '', b'jobs': '', b'update': 'u',
             b'target-directory': '',
             b'no-target-directory': 'T', b'dir': '', b'one-file-system': 'x', b'archive': 'a', b'help': None,
             b'version': None, b'reflink': '', b'parents': None}

    def word(self, a, nxt):
        """One "--word[=value]": the whole word, or a start that only one word has.
        Returns the arguments after it that it took (its value)."""
        word, eq, value = a[2:].partition(b'=')
        taken = TAKES[self.op][1]
        hits = [w for w in taken if word and w.startswith(word)]
        if word in taken:
            hits = [word]
        if len(hits) != 1 or (eq and hits[0] not in (b'backup', b'jobs', b'target-directory', b'reflink')):
            raise Refused()  # none, more than one, or a value it does not take
        if hits[0] == b'jobs' and eq and not (value.isdigit() and 1 <= int(value) <= 64):
            raise Refused()
        if hits[0] == b'reflink' and eq and value not in (b'auto', b'always', b'never'):
            raise Refused()
        if hits[0] == b'reflink' and (not eq or value == b'always'):
            raise Undecided('--reflink=always: whether the file system shares blocks')
        self.given.append((hits[0], a))
        flag = self.WORDS[hits[0]]
        if hits[0] == b'verbose':
            self.verbose = True
        if flag is None:
            raise Undecided('--%s' % hits[0].decode())
        if hits[0] == b'target-directory':
            if eq:
                self.targetdir = value
                return 0
            if nxt is None:
                raise Missing()
            self.targetdir = nxt
            return 1
        if flag == 'force':  # no letter: each command's own meaning of the word
            self.flags.add('force')
            return 0
        if flag[:1] in ('+', '-'):
            self.backups = flag[:1] == '+'
            if eq:
                self.style_texts.append(value)
        elif flag == 'a':
            self.flags |= {'a', 'r', 'p'}
        elif flag:
            self.flags.add(flag)
        return 0

    def option(self, a, nxt):
        """The letters of one argument; returns the arguments after it that it took."""
        plus = a[:1] == b'+'
        for j in range(1, len(a)):
            c = chr(a[j])
            if c != '-':
                self.check(c, a[:1] + a[j:j + 1])
                self.given.append((c, a[:1] + a[j:j + 1]))
            if c in 'bB':
                self.backups = plus
                if plus and len(a) > 2:
                    if j != 1:
                        raise Undecided('a backup string after other letters')
                    self.style_texts.append(a[2:])
                    return 0
            elif c == 't':
                # -tDIR, or -t DIR: the directory ends the letters.
                if j + 1 < len(a):
                    self.targetdir = a[j + 1:]
                    return 0
                if nxt is None:
                    raise Missing()
                self.targetdir = nxt
                return 1
            elif c == 'F':
                self.flags |= {'F', 'f'}
            elif c == 'a':
                self.flags |= {'a', 'r', 'p'}
            elif c == 'v':
                self.verbose = True
            elif c in 'fpsuTx':
                self.flags.add(c)
            elif c in 'iI':
                self.flags.add('i')
            elif c in 'rR':
                self.flags.add('r')
            elif c in 'PS':
                self.flags.add(c.lower())
            elif c == '-':
                raise Undecided('a dash among option letters')
        return 0


class Model:
    """Plays one command line on the trees of a snapshot."""

    def __init__(self, snap, roots, cwd, euid, egid, umask, yes, fifo_data, empty_data, close_fails=None):
        # roots: {label: (abs path, dev)}; snap: {(label, rel): record}
        self.roots = {}
        self.euid, self.egid, self.umask = euid, egid, umask
        self.close_fails = close_fails  # the name of every regular file whose close after writing fails (EIO)
        # The answers: all yes (True), all no (False), or, where they are mixed,
        # {path as asked, made absolute: [answer of each prompt of it]}.
        self.answers = yes
        self.yes = yes if isinstance(yes, bool) else all(a for got in yes.values() for a in got)
        self.fifo_data = fifo_data   # what a writer puts into a FIFO named on the command line
        self.empty_data = empty_data  # what a read of the null device gives
        self.failures = []           # (group, errno or NONZERO or ANY, last)
        self.group = 0
        self.moved = set()           # nodes the run has moved into place
        self.carried = {}            # source file of several names: [its copy, the copy's path,
        #                              the walk with backups it was made in, [(name, walk) of each name]]
        self.walks = 0               # walks with backups so far
        self.walk_now = 0            # the one going on, else 0
        self.walk_root = None        # its target and source, in the form of plain()
        self.walk_from = None
        self.fifos_read = set()
        self.touched = {}            # (group, file): how it was read or written
        self.peer_ok = True
        self.peer_why = ''
        by_ino = {}
        for label, (path, dev) in roots.items():
            r = Node('d', dev=dev)
            self.roots[label] = (path, r)
        for (label, rel), rec in sorted(snap.items(), key=lambda kv: (kv[0][0], kv[0][1].count(b'/'), kv[0][1])):
            root = self.roots[label][1]
            if rel == b'':
                continue
            parent = self.walk_rel(root, rel[:rel.rfind(b'/')] if b'/' in rel else b'')
            key = (rec['dev'], rec['ino'])
            if rec['kind'] != 'd' and key in by_ino:
                n = by_ino[key]
            else:
                # A FIFO's time changes when it is written; links have none of their own.
                mtime = rec['mtime'] if rec['kind'] in 'fdc' else None
                n = Node(rec['kind'], rec['mode'], rec['uid'], rec['gid'], mtime, rec['dev'])
                n.data, n.text, n.rdev = rec.get('data'), rec.get('text'), rec.get('rdev')
                by_ino[key] = n
            if n.kind == 'd':
                n.up = parent
            parent.kids[field(rel)] = n
            n.nlink += 1
        self.cwd_path = cwd

    @staticmethod
    def walk_rel(root, rel):
        n = root
        for c in rel.split(b'/') if rel else []:
            n = n.kids[c]
        return n

    # ---- paths ----

    def start(self, path):
        """The node a path starts from and the rest of the path."""
        if path.startswith(b'/'):
            for label, (rp, r) in self.roots.items():
                if path == rp or path.startswith(rp + b'/'):
                    return r, path[len(rp):]
            raise Undecided('a path outside the trees')
        return self.roots['A'][1], path

    def look(self, path, follow=True, depth=0):
        """(node or None, parent dir or None, name, errno) as stat or lstat sees it."""
        if not path:
            return None, None, b'', errno.ENOENT
        cur, rest = self.start(path)
        comps = [c for c in rest.split(b'/') if c]
        trailing = path.endswith(b'/') or path.endswith(b'/.') or path.endswith(b'/..') or path in (b'.', b'..')
        if not comps:
            return cur, cur.up, b'', 0
        for i, c in enumerate(comps):
            last = i == len(comps) - 1
            if cur.kind != 'd':
                return None, None, c, errno.ENOTDIR
            if c == b'.':
                nxt = cur
            elif c == b'..':
                if cur.up is None:
                    raise Undecided('a path above the trees')
                nxt = cur.up
            else:
                nxt = cur.kids.get(c)
            if nxt is None:
                return None, (cur if last else None), c, errno.ENOENT
            if nxt.kind == 'l' and (not last or follow or trailing):
                if depth > 40:
                    return None, None, c, errno.ELOOP
                base = self.path_of(cur)
                tgt = nxt.text if nxt.text.startswith(b'/') else join(base, nxt.text)
                n, p, nm, e = self.look(tgt, True, depth + 1)
                if e:
                    if last and not follow and not trailing:
                        return nxt, cur, c, 0
                    return None, (p if last else None), nm, e
                nxt = n
            if last:
                if trailing and nxt.kind != 'd':
                    return None, None, c, errno.ENOTDIR
                return nxt, cur, c, 0
            cur = nxt
        return cur, cur.up, b'', 0

    def path_of(self, d):
        """An absolute path of a directory node (links to directories are never kept)."""
        names = []
        while d.up is not None:
            p = d.up
            names.append(next(k for k, v in p.kids.items() if v is d))
            d = p
        for label, (rp, r) in self.roots.items():
            if r is d:
                return rp + b''.join(b'/' + n for n in reversed(names))
        raise AssertionError('a directory outside the roots')

    def stat(self, p):
        return self.look(p, True)

    def lstat(self, p):
        return self.look(p, False)

    @staticmethod
    def inside(d, w):
        """Whether directory d is w or lies below it."""
        while d is not None:
            if d is w:
                return True
            d = d.up
        return False

    # ---- changes ----

    def fail(self, e, last=False):
        self.failures.append((self.group, e, last))

    def put(self, parent, name, node):
        if len(name) > 255:
            raise Undecided('a name longer than 255 bytes')
        old = parent.kids.get(name)
        if old is not None and old.kind == 'd':
            raise AssertionError('put over a directory')
        if old is not None:
            old.nlink -= 1
        parent.kids[name] = node
        node.nlink += 1
        parent.mtime = None
        if node.kind == 'd':
            node.up = parent

    def drop(self, parent, name):
        parent.kids.pop(name).nlink -= 1
        parent.mtime = None

    def copy_of(self, src):
        """The copy the run made of a file of several names, where it is still at
        its name; in a walk with backups, one made before the walk only where
        the walk has no file for any name of it (its entry would move the copy
        to its backup name)."""
        made = self.carried.get(src)
        if made is None or self.lstat(made[1])[0] is not made[0]:
            return None
        if self.walk_now and made[2] != self.walk_now and self.in_reach(made):
            return None
        return made[0]

    def in_reach(self, made):
        root = self.walk_root
        at = 1 if root == b'/' else len(root) + 1
        for name, walk in made[3]:
            if walk == self.walk_now:
                continue
            n = plain(name)
            if len(n) <= at or not n.startswith(root) or n[at - 1:at] != b'/':
                continue
            there = self.lstat(self.walk_from + b'/' + n[at:])[0]
            if there is not None and there.kind != 'd':
                return True
        return False

    def carry(self, src, node, path):
        """Remembers a new copy of a file that has other names."""
        if src.kind == 'f' and src.nlink > 1:
            self.carried[src] = [node, path, self.walk_now, [(path, self.walk_now)]]

    def carry_name(self, src, path):
        """A later name linked to the copy of src."""
        self.carried[src][3].append((path, self.walk_now))

    def begin_walk(self, s, D):
        """A walk with backups on starts: its source s, its target D."""
        if self.cmd.backups and not self.walk_now:
            self.walks += 1
            self.walk_now = self.walks
            self.walk_root, self.walk_from = plain(D), plain(s)

    def new_file(self, src, dev, preserve):
        """A copy of src's data as a new file."""
        n = Node('f', dev=dev)
        if src.kind == 'f':
            n.data = src.data
        elif src.kind == 'p':
            if src in self.fifos_read:
                raise Undecided('a FIFO read twice')
            self.fifos_read.add(src)
            n.data = self.fifo_data
        elif src.kind == 'c':
            if src.rdev != os.makedev(1, 3):
                raise Undecided('a device other than null')
            n.data = self.empty_data
        self.give_attrs(n, src, preserve)
        return n

    def give_attrs(self, n, src, preserve):
        if preserve and None in (src.mode, src.uid, src.gid):
            n.mode = n.uid = n.gid = n.mtime = None
        elif preserve:
            kept_uid = self.euid == 0 or src.uid == self.euid
            kept_gid = self.euid == 0 or src.gid == self.egid
            n.uid = src.uid if kept_uid else self.euid
            n.gid = src.gid if kept_gid else self.egid
            m = src.mode & 0o1777
            if kept_uid:
                m |= src.mode & stat.S_ISUID
            if kept_gid:
                m |= src.mode & stat.S_ISGID
            n.mode = m
            n.mtime = src.mtime
        else:
            n.uid, n.gid = self.euid, self.egid
            n.mode = src.mode & 0o777 & ~self.umask
            n.mtime = None

    def backup(self, path, src=None, own=False):
        """Moves an existing file to its backup name, older generations one
        further up to the first missing one. `own`: a walk's entry that is no
        backup of another, a file of its own whatever its name."""
        st = self.cmd.style
        node, parent, name, e = self.lstat(path)
        if node is None:
            return
        if node is src:
            raise Undecided('backup of a target that is the source itself')
        if st.decorated(field(path)) and not (own and not st.numbered):
            raise Undecided('backup of a name that looks like a backup')
        if node.kind == 'd':
            raise Undecided('backup of a directory')
        names = [st.name(path, g) for g in range(1, st.keep + 1)]
        for nm in names:
            if len(field(nm)) > 255:
                raise Undecided('a backup name longer than 255 bytes')
            n2 = self.lstat(nm)[0]
            if n2 is not None and n2.kind == 'd':
                raise Undecided('a backup generation that is a directory')
        there = 0
        while there < st.keep - 1 and self.lstat(names[there])[0] is not None:
            there += 1
        for g in range(there, 0, -1):
            n2, p2, nm2, _ = self.lstat(names[g - 1])
            if n2 is not None:
                self.drop(p2, nm2)
                self.put(p2, field(names[g]), n2)
        self.drop(parent, name)
        self.put(parent, field(names[0]), node)
        # A copy the run carried, now a backup: no later name is linked to it.
        for k in [k for k, v in self.carried.items() if v[0] is node]:
            del self.carried[k]

    def write(self, label, rel, data):
        """New data under a name, as a shell's "> name" gives it between two
        commands: a new file 0644, or the file there written in place; a name
        whose directories are not all directories, or that holds anything but
        a file, is left alone."""
        d = self.roots[label][1]
        parts = rel.split(b'/')
        for part in parts[:-1]:
            d = d.kids.get(part)
            if d is None or d.kind != 'd':
                return
        n = d.kids.get(parts[-1])
        if n is None:
            n = Node('f', 0o644, self.euid, self.egid, None, d.dev)
            n.data = data
            self.put(d, parts[-1], n)
        elif n.kind == 'f':
            n.data = data
            n.mtime = None
            if self.euid != 0 and n.mode is not None:
                # A write by a user who is not root takes off the set-user-id bit, and the
                # set-group-id bit where the group may execute (as the kernel does).
                n.mode &= ~(0o4000 | (0o2000 if n.mode & 0o010 else 0))

    # ---- the command line ----

    def run(self, prog, argv, env_backup):
        """One command on the trees as the commands before it left them."""
        self.failures, self.group, self.moved, self.touched = [], 0, set(), {}
        self.cmd = c = Cmd(prog, argv, env_backup)
        if c.refused:
            self.block_peer('an option the command does not take')
            return {errno.EINVAL}, self.tree()
        if c.op is None or c.missing:
            return self.result(usage=True)
        st = c.style
        if st.refused is not None and (not st.refused_env or c.backups or c.op in ('bp', 'rs')):
            self.block_peer('a backup string that is refused')
            return self.result(refused=True)
        if c.op == 'bl':  # reserved: it says so and changes nothing
            self.fail(ANY)
            return self.result()
        f = c.flags
        if 'force' in f and c.op in ('rm', 'mv'):
            f.discard('i')  # --force asks nothing
        if 'n' in f and c.op in ('rm', 'bp', 'rs'):
            raise Undecided('-n with rm, bp or rs')
        if c.backups and c.op in ('rs',):
            raise Undecided('RS')
        if c.backups and c.op == 'rm' and 'r' in f:
            raise Undecided('RM -r')
        if 'i' in f and not self.yes and c.op in ('rm', 'bp', 'rs'):
            raise Undecided('a "no" answer to rm, bp or rs')
        if 'i' in f and not self.yes and c.backups:
            raise Undecided('a "no" answer with backups on')
        if c.backups:
            self.block_peer('backups')
        if self.close_fails is not None and (c.backups or c.op not in ('cp', 'mv', 'lc')):
            raise Undecided('a close that fails, in %s%s' % ('backups of ' if c.backups else '', c.op))
        if self.close_fails is not None:
            self.block_peer('a close that fails')
        if 'u' in f and c.op not in ('cp', 'mv', 'lc'):
            raise Undecided('--update with %s' % c.op)
        if 'u' in f:
            self.block_peer('--update, which the system cp and mv decide by the time alone')
        if 'D' in f and c.op in ('cp', 'lc'):
            # The system's cp -a links a later name over a file that is there; tulk writes into it.
            self.block_peer('cp -a or -d, which keep hard links onto names that are there otherwise')
        files = c.files
        target = None
        intodir = False
        if c.op in ('cp', 'ln', 'lc', 'mv') and c.targetdir is not None and 'T' in f:
            return {errno.EINVAL}, self.tree()  # -t and -T: refused, nothing touched
        if c.op in ('cp', 'ln', 'lc', 'mv') and c.targetdir is not None:
            # -t DIR: every file argument a source, DIR a directory.
            n = self.stat(c.targetdir)[0]
            if not files or n is None or n.kind != 'd':
                return self.result(usage=True)
            target, intodir = c.targetdir, True
        elif c.op in ('cp', 'ln', 'lc', 'mv') and 'T' in f:
            # -T: the second of exactly two is the target itself.
            if len(files) != 2:
                return self.result(usage=True)
            n = self.stat(files[1])[0]
            if n is not None and n.kind == 'd':
                raise Undecided('-T onto a directory')
            first = self.lstat(files[0])[0] if 'D' in f else self.stat(files[0])[0]
            if 'r' in f and c.op != 'mv' and first is not None and first.kind == 'd':
                self.block_peer('cp -rT onto a missing name, which the system cp makes')
                return self.result(usage=True)  # a walk needs the directory it copies into
            if 'r' in f and c.op == 'mv':
                raise Undecided('mv -rT')
            target, files = files[1], files[:1]
        elif c.op in ('cp', 'ln', 'lc', 'mv'):
            if not files:
                raise Undecided('no file arguments')
            if len(files) == 1:
                self.block_peer('one file argument')
            last = files[-1]
            n, _, _, e = self.stat(last)
            # ln -n, lc -n: a link to a directory last is a name, no directory.
            if n is not None and n.kind == 'd' and 'N' in f and self.lstat(last)[0].kind == 'l':
                n = self.lstat(last)[0]
            if n is not None and n.kind == 'd':
                target, intodir, files = last, True, files[:-1]
            elif len(files) == 2:
                target, files = last, files[:1]
            elif len(files) == 1 and n is not None:
                target, intodir = b'.', True
            else:  # more than two and the last no directory, or one that is missing
                return self.result(usage=True)
            if not intodir and 'r' in f and any(self.is_dir_arg(s) for s in files):
                if 'N' in f:
                    raise Undecided('ln -n or lc -n with a walk in the two-argument form')
                self.block_peer('a walk in the two-argument form')
        for s in files:
            self.group += 1
            self.dispatch(s, target, intodir)
        return self.result()

    def is_dir_arg(self, s):
        n = self.stat(s)[0]
        return n is not None and n.kind == 'd'

    def block_peer(self, why):
        if self.peer_ok:
            self.peer_ok, self.peer_why = False, why

    def dispatch(self, s, target, intodir):
        c = self.cmd
        recurse = 'r' in c.flags
        if recurse and c.op in ('cp', 'ln', 'lc'):
            # cp -d, -a: a link to a directory named is copied as a link.
            n = self.lstat(s)[0] if 'D' in c.flags and not s.endswith(b'/') else self.stat(s)[0]
            if n is not None and n.kind == 'd':
                if not intodir:
                    if s.endswith(b'/'):
                        raise Undecided('a walk in the two-argument form named with a trailing slash')
                try:
                    self.walk_copy(s, target, [], top=True)
                finally:
                    self.walk_now = 0
                return
        if recurse and c.op in ('mv', 'rm', 'bp', 'rs'):
            n = self.lstat(s)[0]
            if s.endswith(b'/') and n is not None and self.lstat(s.rstrip(b'/'))[0] is not n:
                raise Undecided('a trailing slash on a link for mv, rm, bp or rs')
            if n is not None and n.kind == 'd':
                if c.op == 'mv' and not intodir and s.endswith(b'/'):
                    raise Undecided('a walk in the two-argument form named with a trailing slash')
                if refused_name(s):
                    self.fail(errno.EINVAL)
                    return
                try:
                    {'mv': self.walk_mv, 'rm': self.walk_rm, 'bp': self.walk_each,
                     'rs': self.walk_each}[c.op](s, target, top=True)
                finally:
                    self.walk_now = 0
                return
        to = None
        if target is not None:
            to = join(target, field(s)) if intodir else target
            if intodir and not field(s):
                raise Undecided('a source ending in "/" without a walk')
        getattr(self, 'op_' + c.op)(s, to, False)

    # ---- one file ----

    def target_of(self, to):
        """(node, parent, name, errno) of a target as lstat sees it."""
        if to.endswith(b'/'):
            raise Undecided('a target ending in "/"')
        return self.lstat(to)

    def says_yes(self, to):
        """The answer to the prompt about `to`: a prompt never asked is a no."""
        if isinstance(self.answers, bool):
            return self.answers
        got = self.answers.get(os.path.normpath(os.path.join(self.roots['A'][0], to)), [])
        if len(set(got)) > 1:
            raise Undecided('mixed answers to prompts about one target')
        return bool(got) and got[0]

    def source_failed(self, e, to):
        """A source that can't be found, where -n or a "no" may come first."""
        if to is not None and not to.endswith(b'/'):
            f = self.cmd.flags
            if 'n' in f and self.lstat(to)[0] is not None:
                raise Undecided('-n with a missing source and an existing target')
            if 'i' in f and not self.yes and self.stat(to)[0] is not None:
                raise Undecided('a "no" answer with a missing source')
        self.fail(e)

    def not_older(self, to, sn):
        """--update: the target (links followed) is not older than the source, to
        the nanosecond, or as old and of the same size: it is left as it is."""
        if 'u' not in self.cmd.flags:
            return False
        tn = self.stat(to)[0]
        if tn is None:
            return False
        if tn.kind != 'f' or sn.kind != 'f':
            raise Undecided('--update with a source or target that is no regular file')
        if tn.mtime is None or sn.mtime is None:
            raise Undecided('--update with a file the run has written')
        if tn.mtime != sn.mtime:
            return tn.mtime > sn.mtime
        return tn.data[1] == sn.data[1]

    def resolved_name(self, to):
        """The last name of the file a path leads to, its links followed."""
        n, p, name, _ = self.lstat(to)
        for _ in range(40):
            if n is None or n.kind != 'l' or p is None:
                return name
            to = n.text if n.text.startswith(b'/') else join(self.path_of(p), n.text)
            n, p, name, _ = self.lstat(to)
        return name

    def op_cp(self, s, to, walk):
        c = self.cmd
        if 'D' in c.flags and not s.endswith(b'/'):
            # cp -d, -a: a link is copied as a link, its text as it is.
            ln_, _, _, e = self.lstat(s)
            if ln_ is not None and ln_.kind == 'l':
                tn, tp, tname, e = self.target_of(to)
                if tn is None and tp is None:
                    self.fail(e)
                    return
                if tn is not None:
                    raise Undecided('cp -d of a link onto a name that is there')
                n = Node('l', dev=tp.dev)
                n.text = ln_.text
                self.put(tp, tname, n)
                return
        sn, _, _, e = self.stat(s)
        if e:
            self.source_failed(e, to)
            return
        if sn.kind == 'd':
            self.fail(errno.EISDIR)
            return
        tn, tp, tname, e = self.target_of(to)
        if 'D' in c.flags and tn is not None and tn.kind == 'l':
            self.block_peer('cp -d onto a link, which the system cp replaces (a copy writes through it)')
        if 'D' in c.flags and tn is not None and sn.kind in 'pc':
            self.block_peer('cp -d of a special file onto a name that is there, which the system cp makes anew')
        if tn is None and e != errno.ENOENT:
            self.fail(e)
            return
        if tn is None and tp is None:
            self.fail(e)
            return
        if tn is not None and 'force' in c.flags and self.euid != 0 and 'n' not in c.flags:
            raise Undecided('cp --force onto an existing target as a user')
        if tn is not None and 'n' in c.flags:
            if tn.kind == 'l' and self.stat(to)[0] is None:
                self.block_peer('cp -n onto a dangling link, which the system cp reads its source for and fails')
            return
        if tn is not None and self.not_older(to, sn):
            return
        if tn is not None and c.backups:
            if tn.kind != 'f':
                raise Undecided('backup of a target that is not a regular file')
            if tn is sn:
                raise Undecided('backup of a target that is the source itself')
            self.backup(to)
            tn = None
        elif tn is not None and 'i' in c.flags and self.stat(to)[0] is not None and not self.says_yes(to):
            return
        if walk and sn.kind in 'pc':
            if tn is not None:
                raise Undecided('a special file made anew over an existing target')
            n = Node(sn.kind, dev=tp.dev)
            n.rdev = sn.rdev
            if 'p' in c.flags and self.euid == 0:
                n.uid, n.gid = sn.uid, sn.gid
            self.put(tp, tname, n)
            return
        if tn is not None:
            if tn.kind == 'l':
                rn = self.stat(to)[0]
                if rn is None:
                    self.fail(errno.EEXIST)
                    return
                if rn.kind == 'd' and 'force' in c.flags:
                    raise Undecided('cp --force onto a link to a directory')
                tn = rn
            if tn is sn:
                return
            if tn.kind == 'd':
                self.fail(errno.EISDIR)
                return
            if tn.kind != 'f':
                raise Undecided('a copy onto a special file')
            if tn.mode & 0o6000 and 'p' not in c.flags:
                raise Undecided('a copy over a file with a set-id bit')
            if tn.mode & 0o6000:
                self.block_peer('cp -p over a file with a set-id bit')
            data = self.new_file(sn, tn.dev, False).data if sn.kind in 'pc' else sn.data
            if self.close_fails is not None and self.resolved_name(to) == self.close_fails:
                self.fail(errno.EIO)  # written in place, then the close fails: its data is not decided
                self.touch(sn, 'r')
                tn.unsure = True
                return
            self.touch(sn, 'r')
            self.touch(tn, 'w', data)
            tn.data = data
            tn.mtime = None
            if 'p' in c.flags:
                self.give_attrs(tn, sn, True)
            return
        keeps = (c.op == 'cp' and 'p' in c.flags and 'r' in c.flags or 'D' in c.flags) and sn.kind == 'f'
        if keeps and self.copy_of(sn) is not None:
            self.put(tp, tname, self.copy_of(sn))
            self.carry_name(sn, to)
            return
        self.touch(sn, 'r')
        n = self.new_file(sn, tp.dev, 'p' in c.flags)
        if tname == self.close_fails:
            self.fail(errno.EIO)  # a new file whose close fails: there or not
            n.unsure = True
        elif keeps:
            self.carry(sn, n, to)
        self.put(tp, tname, n)

    def touch(self, node, how, data=None):
        """A file read or written in place; within one walk the order is the
        listing's, so one file both read and written there is left open."""
        key = (self.group, node)
        seen = self.touched.setdefault(key, {})
        if how == 'r' and 'w' in seen or how == 'w' and ('r' in seen or seen.get('w', data) != data):
            raise Undecided('one file read and written, or written twice, in one walk')
        seen[how] = data

    def op_ln(self, s, to, walk, lc=False):
        """ln; lc -s, whose symbolic link, where it fails on an existing target, becomes a copy."""
        c = self.cmd
        sym = 's' in c.flags
        ln_, _, _, e = self.lstat(s)
        if ln_ is None and not sym:
            self.source_failed(e, to)
            return
        if ln_ is not None and ln_.kind == 'l' and not sym:
            raise Undecided('a hard link of a symbolic link')
        # lc --update leaves a target that is not older alone, a link as a copy.
        if lc and ln_ is not None and not to.endswith(b'/') and self.not_older(to, ln_):
            return
        tn, tp, tname, e = self.target_of(to)
        if tn is None and tp is None:
            self.fail(e)
            return
        if tn is not None and 'n' in c.flags:
            return
        if tn is not None and 'force' in c.flags and not c.backups:
            raise Undecided('ln --force onto an existing name')
        isdir = ln_ is not None and ln_.kind == 'd'
        if c.backups and tn is not None:
            if tn.kind != 'f':
                raise Undecided('backup of a target that is not a regular file')
            # The old target goes to its backup only once the link is made.
            if isdir and not sym:
                self.fail(errno.EPERM if ln_.dev == tp.dev else {errno.EPERM, errno.EXDEV})
                return
            if not sym and ln_.dev != tp.dev:
                self.fail(errno.EXDEV)
                return
            self.backup(to, ln_)
            tn = None
        if isdir and not sym and c.backups:
            raise Undecided('LN of a directory')
        if isdir and not sym and 'F' not in c.flags:
            if tn is not None:
                raise Undecided('ln of a directory onto an existing name')
            self.fail(errno.EISDIR)
            return
        if tn is not None and 'i' in c.flags and self.stat(to)[0] is not None and not self.says_yes(to):
            return
        if tn is not None and lc:
            if isdir:
                raise Undecided('lc -s of a directory onto an existing name')
            self.op_cp(s, to, walk)
            return
        if tn is not None:
            self.fail(errno.EEXIST)
            return
        if sym:
            n = Node('l')
            n.text = s
            self.put(tp, tname, n)
            return
        if isdir:
            self.fail(errno.EPERM if ln_.dev == tp.dev else {errno.EPERM, errno.EXDEV})
            return
        if ln_.dev != tp.dev:
            self.fail(errno.EXDEV)
            return
        self.put(tp, tname, ln_)

    def op_lc(self, s, to, walk):
        """A hard link, else a copy; with -s, ln -s whose failure on an existing target is a copy."""
        c = self.cmd
        if 's' in c.flags:
            return self.op_ln(s, to, walk, lc=True)
        ln_, _, _, e = self.lstat(s)
        if ln_ is None:
            self.source_failed(e, to)
            return
        if ln_.kind == 'l':
            raise Undecided('a hard link of a symbolic link')
        if not to.endswith(b'/') and self.not_older(to, ln_):
            return
        if ln_.kind == 'd' and not walk:
            # Never copied, linked only with -F (which the system refuses).
            if 'n' in c.flags and not to.endswith(b'/') and self.lstat(to)[0] is not None:
                return
            self.fail(ANY)
            return
        tn, tp, tname, e = self.target_of(to)
        if tn is None and tp is None:
            self.fail(e)
            return
        if tn is not None and 'n' in c.flags:
            return
        if tn is not None and 'force' in c.flags and not c.backups:
            raise Undecided('lc --force onto an existing name')
        if tn is not None and c.backups:
            if tn.kind != 'f':
                raise Undecided('backup of a target that is not a regular file')
            self.backup(to, ln_)
            tn = None
        elif tn is not None and 'i' in c.flags and self.stat(to)[0] is not None and not self.says_yes(to):
            return
        if tn is None and ln_.dev == tp.dev:
            self.put(tp, tname, ln_)
            return
        self.op_cp(s, to, walk)

    def op_mv(self, s, to, walk):
        c = self.cmd
        if refused_name(s):
            self.fail(errno.EINVAL)
            return
        sn, sp, sname, e = self.lstat(s)
        if sn is None:
            self.source_failed(e, to)
            return
        if sp is None:
            raise Undecided('mv of a tree root')
        tn, tp, tname, e = self.target_of(to)
        if tn is None and tp is None:
            self.fail(e)
            return
        if tn is not None and 'n' in c.flags:
            return
        if tn is not None and self.not_older(to, sn):
            return
        if tn is sn and c.backups:
            raise Undecided('MV of a file onto itself')
        if tn is sn:
            self.block_peer('mv of a file onto itself')
            return
        if tn is not None and tn in self.moved and c.backups:
            raise Undecided('MV onto what the same run moved there')
        if tn is not None and tn in self.moved and 'i' in c.flags:
            raise Undecided('mv -i onto what the same run moved there (the prompt comes first)')
        if tn is not None and tn in self.moved:
            self.block_peer('a move onto what the same run moved there')
            to_dir = tn.kind == 'd' or (self.stat(to)[0] is not None and self.stat(to)[0].kind == 'd')
            self.fail({errno.EEXIST, errno.EISDIR} if to_dir else errno.EEXIST)
            return
        if tn is not None and self.stat(to)[0] is self.stat(s)[0]:
            raise Undecided('mv where source and target lead to one file')
        if tn is not None and c.backups:
            if tn.kind != 'f':
                raise Undecided('backup of a target that is not a regular file')
            self.backup(to, sn)
            tn = None
        elif tn is not None and 'i' in c.flags and self.stat(to)[0] is not None and not self.says_yes(to):
            return
        if tn is not None and tn.kind == 'd':
            raise Undecided('mv onto a directory')
        if tn is not None and tn.kind == 'l' and self.stat(to)[0] is None:
            raise Undecided('mv onto a dangling link')
        if sn.kind == 'd':
            if tn is not None:
                raise Undecided('mv of a directory onto an existing name')
            if sn.dev != tp.dev:
                raise Undecided('mv of a directory across file systems without -r')
            if self.inside(tp, sn):
                raise Undecided('mv of a directory into itself')
            self.drop(sp, sname)
            self.put(tp, tname, sn)
            sn.mtime = None
            self.moved.add(sn)
            return
        if sn.kind == 'f' and sn.dev != tp.dev and tname == self.close_fails:
            self.fail(errno.EIO)  # the copy's close failed: the source stays, the target as it was
            tp.mtime = None       # where the copy was made and taken away again
            return
        if sn.dev == tp.dev:
            n = sn
        elif sn.kind == 'f' and self.copy_of(sn) is not None:
            n = self.copy_of(sn)  # a later name of a file whose copy is there: a link to it
            self.carry_name(sn, to)
        else:
            # Made anew as what it is; a regular file keeps its mode, times and owner.
            n = Node(sn.kind, dev=tp.dev)
            n.data, n.text, n.rdev = sn.data, sn.text, sn.rdev
            if sn.kind == 'f':
                self.give_attrs(n, sn, True)
                self.carry(sn, n, to)
            else:
                n.loose = True
        self.drop(sp, sname)
        self.put(tp, tname, n)
        self.moved.add(n)

    def op_rm(self, s, to, walk):
        c = self.cmd
        if refused_name(s):
            self.fail(errno.EINVAL)
            return
        n, p, name, e = self.lstat(s)
        if n is None:
            if e in (errno.ENOENT, errno.ENOTDIR) and ('f' in c.flags or 'force' in c.flags):
                return  # not there, also through a file: no failure under -f or --force
            self.fail(e)
            return
        if p is None:
            raise Undecided('rm of a tree root')
        if c.backups:
            if n.kind != 'f':
                raise Undecided('RM of a file that is not regular')
            self.backup(s)
            return
        if n.kind == 'd' and 'd' in c.flags:
            # rm -d: an empty directory goes as a file does.
            if n.kids:
                self.fail(errno.ENOTEMPTY)
            elif self.inside(self.roots['A'][1], n):
                raise Undecided('rm -d of the current directory')
            else:
                self.drop(p, name)
            return
        if n.kind == 'd':
            self.fail(errno.EISDIR)
            return
        self.drop(p, name)

    def op_bp(self, s, to, walk):
        if refused_name(s):
            self.fail(errno.EINVAL)
            return
        n, p, name, e = self.lstat(s)
        if n is None:
            raise Undecided('bp of a missing file')
        if self.cmd.style.decorated(field(s)) and not (walk and not self.cmd.style.numbered):
            raise Undecided('bp of a name that looks like a backup')
        if n.kind == 'd':
            raise Undecided('bp of a directory without -r')
        if p is None:
            raise Undecided('bp of a tree root')
        self.backup(s, own=walk)

    def op_rs(self, s, to, walk):
        c = self.cmd
        st = c.style
        if refused_name(s):
            self.fail(errno.EINVAL)
            return
        n, p, name, e = self.lstat(s)
        if n is not None and n.kind == 'd':
            raise Undecided('rs of a directory without -r')
        if st.numbered or st.char == ';':
            return
        base = st.base(s)
        for g in range(1, 2 * st.keep + 1):
            gen = st.name(base, g)
            if len(field(gen)) > 255:
                raise Undecided('a backup name longer than 255 bytes')
            gn = self.lstat(gen)[0]
            if gn is None or gn.kind == 'd':
                continue
            if gn.kind not in 'fl':
                raise Undecided('a backup generation that is not a regular file or a link')
            bn = self.lstat(base)[0]
            if bn is not None and bn.kind != 'f':
                raise Undecided('rs onto a file that is not regular')
            self.restore(gn, base, bn)
            return

    def restore(self, gn, base, bn):
        """A new file with the backup's data renamed over base: a file that was
        there keeps its mode and owner unless -p gives the backup's, and every
        other name of it keeps the old data."""
        preserve = 'p' in self.cmd.flags
        if bn is not None and self.euid != 0 and not self.writable(bn):
            self.fail(errno.EACCES)
            return
        _, bp, bname, _ = self.lstat(base)
        if gn.kind == 'l':
            n = Node('l')
            n.text = gn.text
            self.put(bp, bname, n)
            return
        self.touch(gn, 'r')
        n = self.new_file(gn, bp.dev, preserve)
        if bn is not None and not preserve:
            self.give_attrs(n, bn, True)
            n.mtime = None
        self.put(bp, bname, n)

    def writable(self, n):
        if n.uid == self.euid:
            return n.mode & 0o200
        return n.mode & (0o020 if n.gid == self.egid else 0o002)

    # ---- walks ----

    def walk_target(self, D, f, w, missing):
        """The target directory D of walked directory w (f: its last name, empty
        for a trailing slash): (node, parent, name), or None after the failure
        where it can't be reached (`missing`) or lies inside w."""
        dn, dp, dname, _ = self.lstat(D) if f else self.stat(D)
        if dn is None and dp is None:
            self.fail(missing)
            return None
        where = dn if dn is not None and dn.kind == 'd' else dp
        if self.inside(where, w):
            self.block_peer('a walk into itself')
            self.fail(errno.EINVAL)
            return None
        return dn, dp, dname

    def walk_copy(self, s, T, stack, top=False, slashed=False, topdev=None, outside=False):
        """cp, ln, lc -r: a directory of the same name below T, the entries into it
        (-x: none of one on another file system than the top's, `outside`)."""
        c = self.cmd
        w = self.stat(s)[0]
        if topdev is None:
            topdev = w.dev
        f = field(s)
        if f in (b'.', b'..'):
            raise Undecided('a walk of a path ending in . or ..')
        D = join(T, f) if f else T + b'/'
        found = self.walk_target(D, f, w, NONZERO if self.any_file(w, set()) else ANY)
        if found is None:
            return
        dn, dp, dname = found
        if dn is not None and dn.kind != 'd':
            self.fail(self.not_dir(D, w))
            return
        if top:
            self.begin_walk(s, D)
        made = dn is None
        if made:
            mode = None if w.mode is None else w.mode & 0o777 & ~self.umask
            dn = Node('d', mode, self.euid, self.egid, None, dp.dev)
            self.put(dp, dname, dn)
        elif 'p' in c.flags:
            self.block_peer('cp -rp into an existing directory')
        stack = stack + [w]
        over = c.style.backups_among(list(w.kids)) if c.backups else set()
        for name in ([] if outside else [n for n in w.kids if n not in over]):
            es = join(s, name)
            en, _, _, e = self.lstat(es) if 'D' in c.flags else self.stat(es)
            if en is not None and en.kind == 'd':
                if en in stack:
                    self.fail(errno.ELOOP)
                    continue
                if en.dev is None and 'x' in c.flags:
                    raise Undecided('-x with a directory of no known file system')
                self.walk_copy(es, D if f else T, stack, slashed=slashed or s.endswith(b'/'), topdev=topdev,
                               outside='x' in c.flags and en.dev != topdev)
                continue
            if c.op != 'cp' and w.kids[name].kind == 'l':
                raise Undecided('ln -r or lc -r of a symbolic link')
            if c.op in ('ln', 'lc') and 's' in c.flags and (slashed or s.endswith(b'/')):
                raise Undecided('ln -s in a walk named with a trailing slash')
            getattr(self, 'op_' + c.op)(es, join(D if f else T, name), True)
        if made and 'p' in c.flags and (c.op == 'cp' or 'a' in c.flags):  # lc -a as cp -a
            self.give_attrs(dn, w, True)

    def not_dir(self, D, w):
        """The status of a target directory that is no directory: 20, or 22 for a
        link back into the source."""
        n = self.stat(D)[0]
        if n is not None and n.kind == 'd' and self.inside(n, w):
            return {errno.ENOTDIR, errno.EINVAL}
        return errno.ENOTDIR

    def any_file(self, w, seen):
        """Whether a walk of w meets anything but directories."""
        if id(w) in seen:
            return False
        seen.add(id(w))
        for n in w.kids.values():
            if n.kind != 'd':
                return True
            if self.any_file(n, seen):
                return True
        return False

    def walk_mv(self, s, T, top=False):
        c = self.cmd
        w, wp, wname, _ = self.lstat(s)
        f = field(s)
        D = join(T, f) if f else T + b'/'
        found = self.walk_target(D, f, w, NONZERO)
        if found is None:
            return
        dn, dp, dname = found
        if dn is not None and dn.kind != 'd':
            if dn.kind == 'l' and dn in self.moved:
                self.fail(NONZERO)
            else:
                self.fail(self.not_dir(D, w))
            return
        if dn is not None and dn in self.moved:
            raise Undecided('mv -r of two directories into one')
        if top:
            self.begin_walk(s, D)
        if dn is not None:
            self.block_peer('mv -r into an existing directory')
        made = dn is None
        if made:
            dn = Node('d', None, None, None, None, dp.dev)
            self.put(dp, dname, dn)
            self.moved.add(dn)
        over = c.style.backups_among(list(w.kids)) if c.backups else set()
        for name in [n for n in w.kids if n not in over]:
            en = w.kids[name]
            es = join(s, name)
            if en.kind == 'd':
                self.walk_mv(es, D if f else T)
            else:
                self.op_mv(es, join(D if f else T, name), True)
        if made:
            dn.mode, dn.mtime = w.mode, w.mtime
        if w.kids:
            self.fail(errno.ENOTEMPTY, last=top)
        elif wp is None:
            raise Undecided('mv -r of a tree root')
        else:
            self.drop(wp, wname)

    def walk_rm(self, s, T, top=False):
        w, wp, wname, _ = self.lstat(s)
        for name in list(w.kids):
            en = w.kids[name]
            es = join(s, name)
            if en.kind == 'd':
                self.walk_rm(es, None)
            else:
                self.drop(w, name)
        if wp is None:
            raise Undecided('rm -r of a tree root')
        if self.inside(self.roots['A'][1], w):
            raise Undecided('rm -r of the current directory')
        self.drop(wp, wname)

    def walk_each(self, s, T, top=False):
        """bp -r, rs -r: every file below the directory, in place."""
        c = self.cmd
        w = self.lstat(s)[0]
        over = c.style.backups_among(list(w.kids))
        names = [n for n in w.kids if n not in over]
        for name in names:
            en = w.kids.get(name)
            es = join(s, name)
            if en is not None and en.kind == 'd':
                self.walk_each(es, None)
            elif c.op == 'bp':
                self.op_bp(es, None, True)
            else:
                self.op_rs(es, None, True)

    # ---- the outcome ----

    def result(self, usage=False, refused=False):
        if usage:
            return {255}, self.tree()
        if refused:
            return {errno.EINVAL}, self.tree()
        groups = {}
        for g, e, last in self.failures:
            groups.setdefault(g, []).append((e, last))
        status = {0}
        for g in sorted(groups, reverse=True):
            fs = groups[g]
            lasts = [e for e, last in fs if last]
            if lasts:
                status = lasts[-1] if isinstance(lasts[-1], set) else {lasts[-1]}
                break
            real = [e for e, _ in fs if e != ANY]
            if not real:
                status = ANY
                break
            if ANY in [e for e, _ in fs] or NONZERO in real:
                status = NONZERO
            else:
                status = set()
                for e in real:
                    status |= e if isinstance(e, set) else {e}
            break
        return status, self.tree()

    def tree(self):
        """The expected records: {(label, rel): record}; None fields are not checked."""
        out = {}
        for label, (rp, r) in self.roots.items():
            stack = [(b'', r)]
            while stack:
                rel, d = stack.pop()
                for name, n in d.kids.items():
                    p = rel + b'/' + name if rel else name
                    out[(label, p)] = n
                    if n.kind == 'd':
                        stack.append((p, n))
        return out


def refused_name(s):
    """mv, rm, bp and rs refuse an argument whose last name is . or .., and /."""
    f = field(s.rstrip(b'/')) if s.rstrip(b'/') else b'/'
    return f in (b'.', b'..', b'/') or s == b'/'
