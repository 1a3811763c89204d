#!/usr/bin/python3
"""Random trees and command lines run through the built tool and checked.

Each case makes a small random tree in a fresh scratch directory and a second
one on another file system, a random command line, runs the tool on it and
checks the trees, the exit status and standard error against the model
(model.py) and, where their meaning is the same, against the system's own cp,
mv, ln and rm on a copy of the trees; one case in two runs again at a trace
level and must leave what it leaves at the default level. A failure is shrunk
and printed as a shell script that reproduces it. See tests/gen/README.md.
"""

import argparse
import errno
import hashlib
import multiprocessing
import os
import random
import re
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANITIZER_MARKS = (b'ERROR: AddressSanitizer', b'runtime error:', b'LeakSanitizer')
SAN_ENV = {'ASAN_OPTIONS': 'detect_leaks=1:abort_on_error=1',
           'UBSAN_OPTIONS': 'print_stacktrace=1:halt_on_error=1'}
FIFO_DATA = b'written into the FIFO\n' * 3
TIMEOUT = 10
RUN_TIME = 1_750_000_000 * 10 ** 9  # later than any time a tree is given: set by the run

# ---------------------------------------------------------------- the tables

OPS = ['cp'] * 12 + ['mv'] * 10 + ['rm'] * 6 + ['ln'] * 6 + ['lc'] * 6 + ['bp'] * 4 + ['rs'] * 4 + ['bl']
# The option words a letter may be given as (whole or shortened).
LETTER_WORDS = {'r': [b'recursive', b'rec'], 'i': [b'interactive'], 'n': [b'no-clobber', b'no-c'],
                'p': [b'preserve'], 's': [b'symbolic'], 'f': [b'quiet', b'silent', b'sil'], 'b': [b'no-backup'],
                'v': [b'verbose'], 'u': [b'update', b'up'], 'T': [b'no-target-directory', b'no-t'],
                'd': [b'dir'], 'x': [b'one-file-system', b'one'], 'N': [b'no-dereference', b'no-d'],
                'a': [b'archive', b'arch'], 'D': [b'no-dereference', b'no-d']}
# The letters a "+" never selects: those of the habits of other tools.
DASH_ONLY = 'bBuvTdxNa'
SIZES = [0, 1, 2, 9999, 10000, 10001, 65536, 131072, 131073, 300001]
FILE_MODES = [0o644] * 6 + [0o600, 0o755, 0o640, 0o664, 0o4755, 0o2755, 0o6755, 0o4711]
ROOT_FILE_MODES = [0o000, 0o200, 0o444, 0o6711]  # without read and write for the owner
DIR_MODES = [0o755] * 5 + [0o700, 0o700, 0o775, 0o750, 0o711, 0o710, 0o701]  # private ones often
ROOT_DIR_MODES = [0o555, 0o500]
OWNERS = [(65534, 65534), (1234, 4321), (65534, 0), (0, 65534)]
# Backup option strings and the ways they are given.
STYLES = [None, b'3-', b'-', b'-bak', b'2-x', b'.3', b'2#', b'#', b'*2', b';2', b'2.', b'-3', b'2@', b'3', b'',
          b'-/x', b'-..']
TRACES = [b'%V3', b'%v', b'%D5s,2', b'%V2', b'%d4', b'%D0', b'%V3@L@', b'%D5s,3@L@', b'%D7s,1@L@', b'%V9@L@']
PROGS = {'cp': [b'cp', b'CP'], 'mv': [b'mv', b'MV'], 'rm': [b'rm', b'RM'], 'ln': [b'ln', b'LN'],
         'lc': [b'lc', b'LC'], 'bp': [b'bp', b'BP'], 'rs': [b'rs', b'RS'], 'bl': [b'bl', b'bl']}
RESTART = {'cp': [b'=cp', b'=CP', b'=copy'], 'mv': [b'=mv', b'=MV', b'=move'], 'rm': [b'=rm', b'=RM'],
           'ln': [b'=ln', b'=LN'], 'lc': [b'=lc', b'=LC'], 'bp': [b'=bp', b'=BP'], 'rs': [b'=rs', b'=RS'],
           'bl': [b'=bl', b'=bl']}


def rand_name(r, taken):
    """A name of 1 to 255 bytes, often one a command line or a shell finds tricky."""
    for _ in range(50):
        k = r.random()
        if k < 0.35:
            n = bytes(r.choice(b'abcdefghijklmnopqrstuvwxyz0123456789_') for _ in range(r.randint(1, 8)))
        elif k < 0.45:
            n = r.choice([b'a b', b' lead', b'trail ', b'two  blanks', b'\ttab'])
        elif k < 0.53:
            n = r.choice([b'.x', b'..x', b'...', b'.hidden', b'.a.b'])
        elif k < 0.61:
            n = r.choice([b'-r', b'-x', b'a-b', b'x-', b'--', b'-', b'-rf'])
        elif k < 0.66:
            n = r.choice([b'=cp', b'=mv', b'a=b', b'=', b'=rm'])
        elif k < 0.71:
            n = r.choice([b'%D3', b'%Vx', b'a%b', b'%', b'%%'])
        elif k < 0.76:
            n = r.choice([b'+B', b'+x', b'a+b', b'+', b'+B.0'])
        elif k < 0.82:
            n = r.choice([b'\xff', b'caf\xe9', b'\xfe\xff', b'\x80x', b'a\x01b', b"it's", b'a\\b', b"\\'",
                          b'end\\', b"'"])
        elif k < 0.92:
            n = bytes(r.choice(b'abcdefghij-=+% .') for _ in range(r.randint(60, 255)))
            n = b'n' + n[1:]
        else:
            n = b'x' * r.choice([1, 2, 3, 254, 255])
        if n not in taken and n not in (b'.', b'..') and len(n) <= 255:
            taken.add(n)
            return n
    n = b'n%d' % len(taken)
    taken.add(n)
    return n


# ---------------------------------------------------------------- cases

class Case:
    """A seed's tree (entries) and command line; paths carry @A@, @B@, @L@."""

    def __init__(self, seed):
        self.seed = seed
        self.entries = []        # dicts: root, rel, kind and the attributes of the kind
        self.prog = b'cp'
        self.argv = []
        self.answers = b''
        self.backup_env = None
        self.umask = 0o022
        self.root_parts = False  # whether it may have other owners, closed modes, devices
        self.also = []           # extra arguments of a second run
        # Commands run before the one checked, each after its writes: [(writes, prog, argv)],
        # a write (root, rel, seed, size) giving a name new data (bp -r rounds, bp -r before rs -r).
        self.pre = []
        self.writes = []         # the writes before the command checked
        self.close_fails = None  # a name: the close of every regular file written under it fails (EIO)
        self.traces = []         # trace arguments each of which runs every command once more

    def copy(self):
        c = Case(self.seed)
        c.__dict__.update({k: (list(v) if isinstance(v, list) else v) for k, v in self.__dict__.items()})
        return c


class Builder:
    """Makes the entries of a case's trees."""

    def __init__(self, r, case):
        self.r, self.case = r, case
        self.kids = {('A', b''): set(), ('B', b''): set()}
        self.kind = {('A', b''): 'd', ('B', b''): 'd'}
        self.files = {'A': [], 'B': []}
        self.dirs = {'A': [b''], 'B': [b'']}
        self.writes = False  # the operation writes into what it finds at a target: no FIFOs there
        self.update = False  # --update: a file at a target gets a time near its source's
        self.entry = {}      # (root, rel): the entry made there

    def name_in(self, root, d):
        return rand_name(self.r, self.kids[(root, d)])

    def attrs(self, e, kind):
        r = self.r
        root = self.case.root_parts  # other owners, closed modes, devices
        if kind in ('f', 'p', 'c'):
            e['mode'] = r.choice(FILE_MODES)
            if kind == 'f' and root and r.random() < 0.1:
                e['mode'] = r.choice(ROOT_FILE_MODES)
        elif kind == 'd':
            e['mode'] = r.choice(DIR_MODES)
            if root and r.random() < 0.06:
                e['mode'] = r.choice(ROOT_DIR_MODES)
        if root and r.random() < 0.2:
            e['owner'] = r.choice(OWNERS)
        e['mtime'] = r.randint(10 ** 9, 1_700_000_000) * 10 ** 9 + r.randint(0, 10 ** 9 - 1)

    def add(self, root, rel, kind, **kw):
        e = dict(root=root, rel=rel, kind=kind, **kw)
        self.entry[(root, rel)] = e
        if kind not in ('h', 'l'):
            self.attrs(e, kind)
        parent = rel[:rel.rfind(b'/')] if b'/' in rel else b''
        self.kids[(root, parent)].add(field(rel))
        self.kind[(root, rel)] = kind
        if kind == 'd':
            self.kids[(root, rel)] = set()
            self.dirs[root].append(rel)
        if kind in ('f', 'h'):
            self.files[root].append(rel)
        self.case.entries.append(e)
        return rel

    def file(self, root, rel):
        r = self.r
        if r.random() < 0.06:
            size = r.randint(1, 4) << 20
            chunks = [(r.randrange(0, size >> 12) << 12, r.choice([1, 4096, 65536])) for _ in range(r.randint(0, 3))]
            return self.add(root, rel, 'f', size=size, sparse=chunks, data=r.getrandbits(32))
        size = r.choice(SIZES) if r.random() < 0.7 else r.randint(0, 40)
        if r.random() < 0.01:
            size = (1 << 20) + 7
        return self.add(root, rel, 'f', size=size, data=r.getrandbits(32))

    def link_text(self, root, rel, to):
        """A relative text from the directory of rel to the path to (same root)."""
        a = rel.split(b'/')[:-1]
        b = to.split(b'/') if to else []
        i = 0
        while i < len(a) and i < len(b) and a[i] == b[i]:
            i += 1
        parts = [b'..'] * (len(a) - i) + b[i:]
        return b'/'.join(parts) if parts else b'.'

    def thing(self, root, d, depth):
        """One random entry in directory d."""
        r = self.r
        rel = join(d, self.name_in(root, d))
        if len(rel) > 2600:
            return None
        k = r.random()
        if k < 0.45:
            return self.file(root, rel)
        if k < 0.70 and depth < 8:
            self.add(root, rel, 'd')
            for _ in range(r.choice([0, 1, 1, 2, 2, 3, 4])):
                self.thing(root, rel, depth + 1)
            return rel
        if k < 0.78 and self.files[root]:
            return self.add(root, rel, 'h', target=r.choice(self.files[root]))
        if k < 0.86:
            pool = [p for p in self.files[root] + self.dirs[root] if p != rel and not p.startswith(rel + b'/')]
            to = r.choice(pool) if pool else b''
            return self.add(root, rel, 'l', text=self.link_text(root, rel, to))
        if k < 0.91:
            return self.add(root, rel, 'l', text=r.choice([b'nowhere', b'../nowhere', b'gone/x']))
        if k < 0.96:
            return self.add(root, rel, 'p')
        if k < 0.98 and self.case.root_parts:
            return self.add(root, rel, 'c', rdev=os.makedev(1, 3))
        return self.file(root, rel)

    def chain(self, root, d):
        """A deep chain of directories, a file at its end."""
        r = self.r
        rel = d
        for _ in range(r.randint(3, 8)):
            rel = join(rel, self.name_in(root, rel))
            if len(rel) > 2400:
                break
            self.add(root, rel, 'd')
            if r.random() < 0.3:
                self.thing(root, rel, 8)
        self.file(root, join(rel, self.name_in(root, rel)))
        return d

    def subject(self, root, d):
        """A directory (a tree, often deep) or a file to name on the command line."""
        r = self.r
        if r.random() < 0.6:
            rel = self.add(root, join(d, self.name_in(root, d)), 'd')
            if r.random() < 0.4:
                self.chain(root, rel)
            for _ in range(r.randint(0, 4)):
                self.thing(root, rel, 1)
            # Now and then a directory of files enough for --jobs to share it out.
            if r.random() < 0.12:
                wide = self.add(root, join(rel, self.name_in(root, rel)), 'd')
                for _ in range(r.randint(20, 32)):
                    self.thing(root, wide, 7)
            # Second names of its own files, in it: a walk of it carries both.
            inside = [f for f in self.files[root] if f.startswith(rel + b'/')]
            for _ in range(r.choice([0, 0, 1, 2]) if inside else 0):
                at = r.choice([x for x in self.dirs[root] if x == rel or x.startswith(rel + b'/')])
                self.add(root, join(at, self.name_in(root, at)), 'h', target=r.choice(inside))
            return rel
        return self.thing(root, d, 1) or self.file(root, join(d, self.name_in(root, d)))

    def existing(self, root, rel, like, depth=0):
        """Something already at a target name: missing, file, directory, links."""
        r = self.r
        if (root, rel) in self.kind:
            return
        k = r.random()
        if k < 0.3:
            return
        if k < 0.55:
            self.file(root, rel)
            src = self.entry.get(like)
            if self.update and src is not None and src['kind'] == 'f' and r.random() < 0.8:
                # For --update: as old, a nanosecond or a second either way; now and then the same size.
                e = self.entry[(root, rel)]
                e['mtime'] = src['mtime'] + r.choice([0, 0, 1, -1, 10 ** 9, -10 ** 9])
                if 'sparse' not in src and 'sparse' not in e and r.random() < 0.5:
                    e['size'] = src['size']
        elif k < 0.75:
            self.add(root, rel, 'd')
            if like is not None and like[1] in self.kind and self.kind[like] == 'd':
                for name in sorted(self.kids[like]):
                    if r.random() < 0.5 and depth < 8:
                        self.existing(root, join(rel, name), (like[0], join(like[1], name)), depth + 1)
        elif k < 0.83 and self.files[root]:
            self.add(root, rel, 'l', text=self.link_text(root, rel, r.choice(self.files[root])))
        elif k < 0.88:
            pool = [p for p in self.dirs[root] if not (rel + b'/').startswith(p + b'/') and p]
            if pool:
                self.add(root, rel, 'l', text=self.link_text(root, rel, r.choice(pool)))
        elif k < 0.95 or self.writes:
            self.add(root, rel, 'l', text=b'dangling')
        else:
            self.add(root, rel, 'p')

    def generations(self, root, rel, style):
        """Older backups of a file that is about to be backed up; now and then one
        is a symbolic link (to a file of the tree or dangling)."""
        st = model.Style(style)
        for g in range(1, self.r.randint(0, min(st.keep, 9)) + 1):
            b = st.name(rel, g)
            if (root, b) in self.kind or len(field(b)) > 255:
                break
            if self.r.random() < 0.2:
                pool = [p for p in self.files[root] if p != b]
                to = self.r.choice(pool) if pool and self.r.random() < 0.7 else b'gone'
                self.add(root, b, 'l', text=self.link_text(root, b, to) if to != b'gone' else to)
            else:
                self.file(root, b)


def field(p):
    return p[p.rfind(b'/') + 1:]


def join(d, name):
    return name if not d else d + b'/' + name


def token(root, rel, r):
    """How a command line names a path of a tree."""
    if root == 'B':
        return b'@B@/' + rel
    k = r.random()
    if k < 0.1:
        return b'@A@/' + rel
    if k < 0.2 or rel[:1] in (b'-', b'+', b'=', b'%'):
        return b'./' + rel
    return rel


# Letters no command takes, the habits of other tools among them.
STRANGE_LETTERS = 'qhHLkz3'
STRANGE_WORDS = [b'frce', b'archive', b'target-directory=d', b'no-target-directory', b'recursive=yes',
                 b'no', b'ver', b'jobs=0', b'jobs=x']


def refused_option(r, op):
    """A letter or word the command does not take: another command's or no one's."""
    letters, words = model.TAKES[op]
    others = [c for c in model.ALL_LETTERS if c not in letters]
    other_words = [w for w in model.ALL_WORDS if w not in words]
    k = r.random()
    if k < 0.45:
        return r.choice([b'-', b'-', b'+']) + r.choice(others + list(STRANGE_LETTERS)).encode()
    if k < 0.8 and other_words:
        w = r.choice(other_words)
        return b'--' + (w[:r.randint(2, len(w))] if r.random() < 0.3 else w)
    return b'--' + r.choice(STRANGE_WORDS)


def make_case(seed):
    r = random.Random(seed)
    case = Case(seed)
    case.root_parts = r.random() < 0.4
    b = Builder(r, case)
    op = r.choice(OPS)
    b.writes = op in ('cp', 'lc', 'rs')
    upper = r.random() < (0.08 if op in ('rm', 'rs') else 0.25)
    case.umask = r.choice([0o022, 0o022, 0o077, 0o002, 0o000, 0o027])
    flags = set()
    for letter, p in (('r', 0.85 if op in ('bp', 'rs') else 0.6), ('f', 0.2), ('i', 0.15),
                      ('n', 0.12), ('p', 0.25), ('s', 0.15), ('F', 0.05), ('v', 0.1), ('u', 0.15),
                      ('d', 0.3 if op == 'rm' else 0.12), ('x', 0.1), ('a', 0.08)):
        if r.random() < p and letter in model.TAKES[op][0]:
            flags.add(letter)
    b.update = 'u' in flags
    # ln's and lc's -n is --no-dereference: their no-clobber is the word alone.
    if op in model.LINKS and 'n' in flags and r.random() < 0.5:
        flags.discard('n')
        flags.add('N')
    if op == 'cp' and 'd' in flags:  # cp's -d is --no-dereference
        flags.discard('d')
        flags.add('D')
    style = r.choice(STYLES) if (upper or r.random() < 0.1) else None
    style_opt = None  # the +B option that gives it, when one does
    # Trees: subjects in both roots, a target directory or two.
    subjects = []
    for root in ('A', 'A', 'B') + (('A', 'B') if r.random() < 0.5 else ()):
        for _ in range(r.randint(0, 2)):
            subjects.append((root, b.subject(root, b'')))
    if not subjects:
        subjects.append(('A', b.subject('A', b'')))
    for _ in range(r.randint(0, 3)):
        b.thing(r.choice("AB"), b"", 1)
    # Sources: subjects, entries inside them, missing names.
    srcs = []
    for _ in range(r.choice([1, 1, 2, 2, 3, 4])):
        k = r.random()
        if k < 0.55:
            srcs.append(r.choice(subjects))
        elif k < 0.9:
            root = r.choice('AB')
            pool = [e['rel'] for e in case.entries if e['root'] == root]
            if pool:
                srcs.append((root, r.choice(pool)))
        elif op == 'rm' and r.random() < 0.4 and b.files['A']:
            srcs.append(('A', r.choice(b.files['A']) + b'/x'))  # a path through a file
        elif op != 'bp':
            srcs.append(('A', b'missing-' + str(r.randint(0, 9)).encode()))
    if not srcs:
        srcs.append(subjects[0])
    walked = [(root, rel) for root, rel in srcs if b.kind.get((root, rel)) == 'd']
    if op == 'bp' and 'r' in flags and r.random() < 0.6:
        # Files in the walked directories with generations beside them.
        for root, rel in walked:
            for f in [p for p in b.files[root] if p.startswith(rel + b'/')][:4]:
                if r.random() < 0.5:
                    b.generations(root, f, style)
    rounds = 'r' in flags and walked and op in ('bp', 'rs') and r.random() < 0.35
    if rounds and op == 'rs':
        # bp -r makes the backups rs -r restores: links among the files.
        for root, rel in walked:
            for _ in range(r.randint(1, 3)):
                d = r.choice([p for p in b.dirs[root] if p == rel or p.startswith(rel + b'/')])
                pool = b.files[root] + [p for p in b.dirs[root] if p]
                to = r.choice(pool) if pool and r.random() < 0.8 else b'nowhere'
                name = join(d, b.name_in(root, d))
                b.add(root, name, 'l', text=b.link_text(root, name, to) if to != b'nowhere' else to)
    if op == 'rs' and not rounds:
        st = model.Style(style)
        for i, (root, rel) in enumerate(srcs):
            if b.kind.get((root, rel)) == 'd':
                for f in [p for p in b.files[root] if p.startswith(rel + b'/')][:4]:
                    b.generations(root, f, style)
            else:
                b.generations(root, rel, style)
                if r.random() < 0.3 and st.keep >= 1:
                    srcs[i] = (root, st.name(rel, 1))
    files = [token(root, rel, r) for root, rel in srcs]
    for i, (root, rel) in enumerate(srcs):
        if b.kind.get((root, rel)) == 'd' and r.random() < 0.15 and 'r' in flags:
            files[i] += b'/'
    present = [tok for (root, rel), tok in zip(srcs, files) if (root, rel) in b.kind]
    given_target = None  # -t DIR, --target-directory=DIR
    if op in ('cp', 'mv', 'ln', 'lc'):
        k = r.random()
        if k < 0.75 or len(srcs) > 1:
            root = r.choice('AB')
            if r.random() < 0.7:
                t = b.add(root, b.name_in(root, b''), 'd')
            else:
                t = r.choice(b.dirs[root])
            for (sroot, srel), tok in zip(srcs, files):
                f = field(tok)
                if f and r.random() < 0.6:
                    b.existing(root, join(t, f), (sroot, srel))
            tt = token(root, t, r) if t else (b'@B@' if root == 'B' else b'.')
            if t and r.random() < 0.1:
                tt += b'/'
            if len(srcs) > 1 and r.random() < 0.1:
                # More than two files and the last one a file (or a link to one): refused.
                tt = token(root, r.choice(b.files[root]) if b.files[root] else t, r)
            if r.random() < 0.15 and tt[:1] not in (b'-', b'+', b'=', b'%'):
                given_target = r.choice([b'-t', b'--target-directory=', b'--target=']) + tt
            else:
                files.append(tt)
        else:
            root = r.choice('AB')
            t = b.name_in(root, b'')
            b.existing(root, t, srcs[0])
            files.append(token(root, t, r))
            if r.random() < 0.15:
                flags.add('T')
        if style is not None or upper:
            for root, rel in list(b.kind):
                if b.kind[(root, rel)] == 'f' and r.random() < 0.3:
                    b.generations(root, rel, style)
    elif op in ('bp', 'rm') and (style is not None or upper) and r.random() < 0.5:
        for root, rel in srcs:
            if b.kind.get((root, rel)) == 'f':
                b.generations(root, rel, style)
    # The command line: options, trace arguments, restarts, "--".
    opts = []
    for letter in sorted(flags):
        if letter in LETTER_WORDS and r.random() < (0.5 if letter == 'u' else 0.15):
            opts.append(b'--' + r.choice(LETTER_WORDS[letter]))
        elif letter == 'n' and op in model.LINKS:
            opts.append(b'--no-clobber')
        else:
            opts.append(r.choice([b'-', b'-', b'+'] if letter not in DASH_ONLY else [b'-']) +
                        letter.replace('N', 'n').replace('D', 'd').encode())
    if r.random() < 0.07:
        opts.append(refused_option(r, op))
    if len(opts) > 1 and r.random() < 0.4 and not any(o[:2] == b'--' for o in opts):
        opts = [b'-' + b''.join(o[1:] for o in opts)]
    if given_target is not None:
        opts.append(given_target)  # after any cluster: its text would be the directory's
    if r.random() < 0.05:
        opts.append(r.choice([b'--quiet', b'--silent', b'--force', b'-']))
    if b'sync' in model.TAKES[op][1] and r.random() < 0.05:
        opts.append(b'--sync')  # changes nothing a run leaves, only when it is on the disk
    if b'reflink' in model.TAKES[op][1] and r.random() < 0.05:
        opts.append(r.choice([b'--reflink=auto', b'--reflink=never']))  # the same data, shared or not
    if style is not None:
        if r.random() < 0.5:
            case.backup_env = style
            if not upper:
                opts.append(b'+b')
        else:
            opts.append(b'+B' + style)
            style_opt = opts[-1]
            if r.random() < 0.3:
                case.backup_env = r.choice(STYLES[1:])
    elif upper and r.random() < 0.1:
        opts.append(b'-b')
    prog = r.choice(PROGS[op][1:] if upper else PROGS[op][:1])
    head = []
    if r.random() < 0.15:
        # Started under another name, the operation from an =name argument.
        other = r.choice(list(PROGS))
        head = [r.choice(RESTART[op][1:] if upper else RESTART[op][:1])]
        prog = r.choice([b'tulk', PROGS[other][0]])
    if r.random() < 0.08:
        files.insert(r.randint(1, len(files)), r.choice([b'=cp', b'=mv', b'=rm']))
        name = r.choice([b'=cp', b'=mv', b'=rm'])
        if r.random() < 0.5 and name not in b.kids[('A', b'')]:
            b.kids[('A', b'')].add(name)
            b.file('A', name)
    # A name that reads as an option or a trace argument needs "--" before it; an
    # =name after the first file argument is a file's name either way.
    dashdash = r.random() < 0.3 or any(f[:1] in (b'-', b'+') or f[:2] in (b'%D', b'%V', b'%d', b'%v')
                                       for f in files)
    words = list(files)
    if dashdash:
        words = [b'--'] + words
    else:
        for o in opts:
            words.insert(r.randint(0, len(words)), o)
        opts = []
    # Hex dumps of every byte (level 7 and more) only where the trees hold little data.
    small = sum(e.get('size', 0) for e in case.entries) < (1 << 19)
    for _ in range(r.choice([0, 0, 0, 1, 1, 2])):
        t = r.choice(TRACES if small else [t for t in TRACES if not t.startswith((b'%D7', b'%V9'))])
        at = r.randint(0, words.index(b'--') if b'--' in words else len(words))
        words.insert(at, t)
    pre = []
    if head and opts and r.random() < 0.3:
        # Options before the =name: the command it names must take them too.
        pre = [opts.pop(r.randrange(len(opts)))]
    if r.random() < 0.12:
        words.insert(r.randint(0, words.index(b'--') if b'--' in words else len(words)), b'--verbose')
    case.prog = prog
    case.argv = pre + head + opts + words
    no = [b'n\n' * 64, b''] if op in ('cp', 'mv', 'ln', 'lc') and not upper else []
    # Mixed answers where every name shows as it is in a prompt: the model takes them as the tool asked.
    plain = all(32 <= c < 127 and c != 92 for e in case.entries for c in e['rel'] + e.get('text', b''))
    mixed = [b''.join(r.choice([b'y\n', b'n\n']) for _ in range(64))] * 2 if no and plain else []
    case.answers = r.choice([b'y\n' * 64, b'yes\n' * 64] + no + mixed)
    if 'i' not in flags and r.random() < 0.7:
        case.answers = b''
    if rounds:
        make_rounds(r, case, b, op, srcs, walked, present, style_opt)
    # Now and then the close of a file written under one name fails, as a file
    # system may say only then that a write did not get through.
    if op in ('cp', 'mv', 'lc') and not upper and style is None and r.random() < 0.12:
        linked = {e['target'] for e in case.entries if e['kind'] == 'h'}
        linked |= {e['rel'] for e in case.entries if e['kind'] == 'h'}
        names = sorted({field(e['rel']) for e in case.entries if e['kind'] == 'f'} | {field(files[-1])})
        # (room for the hidden name that is to take it: ".name." and eight letters)
        names = [n for n in names if n and len(n) <= 245 and not any(field(x) == n for x in linked)]
        # Mostly a file inside a tree the command walks.
        inside = [n for n in names if any(e['kind'] == 'f' and field(e['rel']) == n and e['root'] == root and
                                          e['rel'].startswith(rel + b'/') for e in case.entries for root, rel in srcs)]
        if inside and r.random() < 0.7:
            names = inside
        if names:
            case.close_fails = r.choice(names)
    return case


def make_rounds(r, case, b, op, srcs, walked, present, style_opt):
    """Commands before the one checked: rounds of the same bp -r, each after new
    data in some of the walked files (and in the files it names); or bp -r of
    the same trees before rs -r."""
    pool = [(root, p) for root, rel in walked for p in b.files[root] if p.startswith(rel + b'/')]
    named = [(root, rel) for root, rel in srcs if b.kind.get((root, rel)) not in (None, 'd')]

    def writes():
        some = r.sample(pool, min(len(pool), r.randint(1, 3))) if pool else []
        return [(root, p, r.getrandbits(32), r.choice([0, 1, 2, 9999, 10001])) for root, p in named + some]
    if op == 'bp':
        for _ in range(r.randint(1, 11)):
            case.pre.append((writes(), case.prog, list(case.argv)))
        case.writes = writes()
        return
    # The trees hold no FIFOs or devices here: rs of one is not decided.
    for e in case.entries:
        if e['kind'] in ('p', 'c'):
            e.update(kind='f', size=r.choice(SIZES[:4]), data=r.getrandbits(32))
            e.pop('rdev', None)
    argv = ([style_opt] if style_opt else []) + [b'-r', b'--'] + present
    for i in range(r.randint(1, 3)):
        case.pre.append((writes() if i else [], r.choice([b'bp', b'BP']), list(argv)))
    case.writes = writes() if r.random() < 0.3 else []


# ---------------------------------------------------------------- places

class Dirs:
    """The scratch directory (tree A, the log) and tree B on another file system."""

    def __init__(self, build):
        self.scratch = tempfile.mkdtemp(prefix='tulk-gen-')
        os.chmod(self.scratch, 0o755)
        self.A = os.path.join(self.scratch, 'a')
        os.mkdir(self.A)
        here = os.stat(self.scratch).st_dev
        self.far = None
        for parent in ('/dev/shm', build):
            try:
                if os.stat(parent).st_dev != here:
                    self.far = tempfile.mkdtemp(prefix='tulk-gen-far-', dir=parent)
                    break
            except OSError:
                pass
        if self.far is None:
            self.far = tempfile.mkdtemp(prefix='tulk-gen-far-', dir=self.scratch)
        os.chmod(self.far, 0o755)
        self.B = os.path.join(self.far, 'b')
        os.mkdir(self.B)
        self.log = os.path.join(self.scratch, 'log')
        self.devs = {'A': os.stat(self.A).st_dev, 'B': os.stat(self.B).st_dev}

    def roots(self):
        return {'A': os.fsencode(self.A), 'B': os.fsencode(self.B)}

    def render(self, tok):
        return (tok.replace(b'@A@', os.fsencode(self.A)).replace(b'@B@', os.fsencode(self.B))
                .replace(b'@L@', os.fsencode(self.log)))

    def unrender(self, p):
        """A rendered path with its places again (for a copy of the trees)."""
        for mark, d in ((b'@A@', self.A), (b'@B@', self.B), (b'@L@', self.log)):
            d = os.fsencode(d)
            if p == d or p.startswith(d + b'/'):
                return mark + p[len(d):]
        return p

    def remove(self):
        for d in (self.scratch, self.far):
            if d and os.path.lexists(d):
                for base, dirs, _ in os.walk(d):
                    for x in dirs:
                        try:
                            p = os.path.join(base, x)
                            if not os.path.islink(p):
                                os.chmod(p, 0o700)
                        except OSError:
                            pass
                shutil.rmtree(d, ignore_errors=True)


def content(e):
    """The bytes of a file entry (sparse ones: the data islands)."""
    rr = random.Random(e['data'])
    if 'sparse' in e:
        return [(off, rr.randbytes(min(n, e['size'] - off))) for off, n in e['sparse']]
    return rr.randbytes(e['size'])


def materialize(case, dirs):
    base = {'A': os.fsencode(dirs.A), 'B': os.fsencode(dirs.B)}
    for e in case.entries:
        p = base[e['root']] + b'/' + e['rel']
        k = e['kind']
        if k == 'd':
            os.mkdir(p, 0o700)
        elif k == 'f':
            fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            if 'sparse' in e:
                os.ftruncate(fd, e['size'])
                for off, data in content(e):
                    os.pwrite(fd, data, off)
            else:
                os.write(fd, content(e))
            os.close(fd)
        elif k == 'h':
            os.link(base[e['root']] + b'/' + e['target'], p)
        elif k == 'l':
            os.symlink(e['text'], p)
        elif k == 'p':
            os.mkfifo(p, 0o600)
        elif k == 'c':
            os.mknod(p, 0o600 | stat.S_IFCHR, e['rdev'])
    for e in reversed(case.entries):
        if e['kind'] in ('h', 'l'):
            continue
        p = base[e['root']] + b'/' + e['rel']
        if 'owner' in e:
            os.lchown(p, *e['owner'])
        os.chmod(p, e['mode'])
    for e in sorted(case.entries, key=lambda e: -e['rel'].count(b'/')):
        if e['kind'] in ('h', 'l') or 'mtime' not in e:
            continue
        p = base[e['root']] + b'/' + e['rel']
        os.utime(p, ns=(e['mtime'], e['mtime']))


def write_data(seed, size):
    return random.Random(seed).randbytes(size)


def writable_at(base, rel):
    """Whether a write may go to rel: its directories are directories (no links),
    and it is missing or a regular file."""
    parts = rel.split(b'/')
    p = base
    for part in parts[:-1]:
        p += b'/' + part
        try:
            if not stat.S_ISDIR(os.lstat(p).st_mode):
                return False
        except OSError:
            return False
    try:
        return stat.S_ISREG(os.lstat(base + b'/' + rel).st_mode)
    except FileNotFoundError:
        return True
    except OSError:
        return False


def apply_writes(writes, dirs):
    """New data under names of the trees, as a shell's "> name" gives it (a new
    file 0644); a name that holds something else than a file is left alone."""
    base = {'A': os.fsencode(dirs.A), 'B': os.fsencode(dirs.B)}
    for root, rel, seed, size in writes:
        if not writable_at(base[root], rel):
            continue
        p = base[root] + b'/' + rel
        made = not os.path.lexists(p)
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        try:
            if made:
                os.fchmod(fd, 0o644)
            os.write(fd, write_data(seed, size))
        finally:
            os.close(fd)


def closure(entries):
    """The entries whose directory and hard-link target are still there."""
    have = {('A', b''): 'd', ('B', b''): 'd'}
    out = []
    for e in entries:
        parent = e['rel'][:e['rel'].rfind(b'/')] if b'/' in e['rel'] else b''
        if have.get((e['root'], parent)) != 'd':
            continue
        if e['kind'] == 'h' and have.get((e['root'], e['target'])) != 'f':
            continue
        have[(e['root'], e['rel'])] = 'f' if e['kind'] == 'h' else e['kind']
        out.append(e)
    return out


# ---------------------------------------------------------------- snapshots

def digest(path):
    h = hashlib.blake2b(digest_size=12)
    with open(path, 'rb') as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def snapshot(roots):
    """{(label, rel): record} of everything below the roots, links not followed."""
    out = {}
    for label, rp in roots.items():
        stack = [b'']
        while stack:
            rel = stack.pop()
            d = rp + (b'/' + rel if rel else b'')
            try:
                names = os.listdir(d)
            except OSError:
                continue
            for name in names:
                r = rel + b'/' + name if rel else name
                p = rp + b'/' + r
                st = os.lstat(p)
                kind = {stat.S_IFDIR: 'd', stat.S_IFREG: 'f', stat.S_IFLNK: 'l', stat.S_IFIFO: 'p',
                        stat.S_IFCHR: 'c', stat.S_IFBLK: 'b', stat.S_IFSOCK: 's'}[stat.S_IFMT(st.st_mode)]
                rec = dict(kind=kind, mode=stat.S_IMODE(st.st_mode), uid=st.st_uid, gid=st.st_gid,
                           mtime=st.st_mtime_ns, dev=st.st_dev, ino=st.st_ino, blocks=st.st_blocks)
                if kind == 'f' and st.st_blocks * 512 < st.st_size:
                    # A file just written may count fewer blocks while its writeback runs:
                    # asked again once it is on the disk, only a real hole makes it sparse.
                    try:
                        fd = os.open(p, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
                        try:
                            os.fsync(fd)
                            st = os.fstat(fd)
                        finally:
                            os.close(fd)
                    except OSError:
                        pass
                    rec['blocks'] = st.st_blocks
                if kind == 'f':
                    rec['data'] = (digest(p), st.st_size, st.st_blocks * 512 < st.st_size)
                elif kind == 'l':
                    rec['text'] = os.readlink(p)
                elif kind in 'cb':
                    rec['rdev'] = st.st_rdev
                out[(label, r)] = rec
                if kind == 'd':
                    stack.append(r)
    return out


def show(key):
    label, rel = key
    return '%s/%s' % (label, rel.decode('utf-8', 'backslashreplace'))


def describe(n):
    """A short text of an expected node or an actual record."""
    g = (lambda k: getattr(n, k)) if isinstance(n, model.Node) else n.get
    k = g('kind')
    s = {'d': 'dir', 'f': 'file', 'l': 'link', 'p': 'fifo', 'c': 'device'}.get(k, k)
    if k == 'f' and g('data'):
        s += ' %d bytes %s' % (g('data')[1], g('data')[0][:8])
    if k == 'l':
        s += ' -> %s' % g('text').decode('utf-8', 'backslashreplace')
    if g('mode') is not None and k != 'l':
        s += ' %04o' % g('mode')
    return s


def compare(want, got, policy):
    """Differences between expected nodes (or records) and actual records."""
    diffs = []
    for key in sorted(set(want) | set(got)):
        w, g = want.get(key), got.get(key)
        if isinstance(w, model.Node) and w.unsure:
            continue  # a file whose close failed: there or not, any data
        if w is None:
            diffs.append('%s: unexpected %s' % (show(key), describe(g)))
            continue
        if g is None:
            diffs.append('%s: missing, want %s' % (show(key), describe(w)))
            continue
        get = (lambda k: getattr(w, k)) if isinstance(w, model.Node) else w.get
        if get('kind') != g['kind']:
            diffs.append('%s: %s, want %s' % (show(key), describe(g), describe(w)))
            continue
        k = g['kind']
        if k == 'f':
            wd, gd = get('data'), g['data']
            if wd[:2] != gd[:2]:
                diffs.append('%s: data %s, want %s' % (show(key), describe(g), describe(w)))
            elif wd[2] and not gd[2] and 'sparse' in policy:
                diffs.append('%s: not sparse (%d blocks for %d bytes), its source was' % (show(key), g['blocks'], gd[1]))
        if k == 'l' and get('text') != g['text']:
            diffs.append('%s: link text %r, want %r' % (show(key), g['text'], get('text')))
        if k == 'c' and get('rdev') != g['rdev']:
            diffs.append('%s: device %x, want %x' % (show(key), g['rdev'], get('rdev')))
        if k == 'l':
            continue
        for attr in ('mode', 'uid', 'gid', 'mtime'):
            if attr not in policy or (attr == 'mode' and k == 'd' and 'dirmode' not in policy):
                continue
            if attr == 'mtime' and k == 'd' and 'dirtime' not in policy:
                continue
            wv = get(attr)
            if attr == 'mtime' and 'peer' in policy and wv is not None and wv > RUN_TIME:
                continue
            if attr == 'mtime' and 'peer' in policy and k == 'p':
                continue  # a FIFO's time is its writer's: when the feeder wrote, not what the run did
            if wv is not None and wv != g[attr]:
                fmt = '%04o' if attr == 'mode' else '%d'
                diffs.append('%s: %s %s, want %s' % (show(key), attr, fmt % g[attr], fmt % wv))
    if 'links' in policy:
        diffs += compare_links(want, got)
    return diffs


def same_links(first, again):
    """Names that are one file in one snapshot are one file in the other."""
    def groups(snap):
        by_ino = {}
        for k, rec in snap.items():
            if rec['kind'] == 'f':
                by_ino.setdefault((rec['dev'], rec['ino']), set()).add(k)
        return {k: frozenset(g) for g in by_ino.values() for k in g}
    a, b = groups(first), groups(again)
    diffs = []
    for k in sorted(set(a) & set(b)):
        if a[k] != b[k] and k == min(a[k] | b[k]):
            diffs.append('one file: %s, the first run %s' % (', '.join(map(show, sorted(b[k]))),
                                                          ', '.join(map(show, sorted(a[k])))))
    return diffs


def compare_links(want, got):
    """Names that are one file must be one file, and only those."""
    diffs = []
    keys = {k for k, n in want.items()
            if n.kind == 'f' and not n.loose and not n.unsure and k in got and got[k]['kind'] == 'f'}
    by_node, by_ino = {}, {}
    for key in keys:
        by_node.setdefault(id(want[key]), set()).add(key)
        by_ino.setdefault((got[key]['dev'], got[key]['ino']), set()).add(key)
    seen = set()
    for key in sorted(keys):
        if key in seen:
            continue
        w = by_node[id(want[key])]
        g = by_ino[(got[key]['dev'], got[key]['ino'])]
        if w != g:
            diffs.append('one file: %s, want %s' % (', '.join(map(show, sorted(g))), ', '.join(map(show, sorted(w)))))
        seen |= w | g
    return diffs


# ---------------------------------------------------------------- running

def feed_fifo(path, stop):
    """Writes FIFO_DATA into a FIFO for each reader that opens it: once a reader
    was fed, nothing more is written until no reader is left."""
    fed = False
    while not stop.is_set():
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno not in (errno.ENXIO, errno.ENOENT):
                return
            fed = False
            time.sleep(0.002)
            continue
        try:
            if not stat.S_ISFIFO(os.fstat(fd).st_mode):
                return  # the name holds another file now (a move): nothing is written
            if not fed:
                os.set_blocking(fd, True)
                os.write(fd, FIFO_DATA)
                fed = True
        except OSError:
            pass
        finally:
            os.close(fd)
        time.sleep(0.002)


def drain_fifo(path, stop):
    """Reads what is written into a FIFO met in a tree, so that a writer never waits."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return
    try:
        while not stop.is_set():
            try:
                if not os.read(fd, 65536):
                    time.sleep(0.005)
            except BlockingIOError:
                time.sleep(0.005)
    finally:
        os.close(fd)


def entry_of(t):
    """The (root, rel) a command-line path names, as far as its text says."""
    root, rel = ('B', t[4:]) if t.startswith(b'@B@/') else ('A', t[4:] if t.startswith(b'@A@/') else t)
    return root, rel[2:] if rel.startswith(b'./') else rel


def source_fifos(case, argv):
    """The FIFO entries named as sources of cp, ln, lc or mv: (root, rel). The
    last argument is a source too where it is no directory and more than two are
    given, where it is the only one (it goes into "."), and with -t DIR."""
    try:
        c = model.Cmd(case.prog, argv, case.backup_env)
    except model.Undecided:
        return set()
    if c.op not in ('cp', 'ln', 'lc', 'mv') or not c.files:
        return set()
    kinds = {(e['root'], e['rel']): e['kind'] for e in case.entries}
    last = kinds.get(entry_of(c.files[-1]))
    sources = c.files if len(c.files) > 2 and last not in (None, 'd', 'l') else c.files[:-1]
    if c.targetdir is not None or len(c.files) == 1:
        sources = c.files
    return {entry_of(t) for t in sources if kinds.get(entry_of(t)) == 'p'}


def fifo_threads(case, argv, dirs):
    """A writer for each FIFO named as a source of cp, ln, lc or mv, a reader for
    every other one (where a copy may write)."""
    stop = threading.Event()
    named = source_fifos(case, argv)
    base = {'A': os.fsencode(dirs.A), 'B': os.fsencode(dirs.B)}
    threads = [threading.Thread(target=feed_fifo if (e['root'], e['rel']) in named else drain_fifo,
                                args=(base[e['root']] + b'/' + e['rel'], stop), daemon=True)
               for e in case.entries if e['kind'] == 'p']
    for t in threads:
        t.start()
    return stop, threads


def run_tool(exe, argv, dirs, case, timeout=TIMEOUT, files=None):
    """Runs exe (a path) with rendered arguments in tree A; FIFOs named get a writer;
    with `files`, under that limit of open files."""
    env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'LC_ALL': 'C', 'HOME': dirs.scratch}
    env.update(SAN_ENV)
    if case.backup_env is not None:
        env['BACKUP'] = os.fsdecode(case.backup_env)
    if case.close_fails is not None:
        env['LD_PRELOAD'] = os.path.join(os.path.dirname(os.path.dirname(exe)), 'libcloseeio.so')
        env['TULK_CLOSE_EIO_NAME'] = os.fsdecode(case.close_fails)
        env['ASAN_OPTIONS'] += ':verify_asan_link_order=0'  # the runtime need not come first
    args = [os.fsencode(exe)] + [dirs.render(t) for t in argv]
    stop, feeders = fifo_threads(case, argv, dirs)
    r = types.SimpleNamespace(timed_out=False)
    limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))) if files else None
    p = subprocess.Popen(args, cwd=dirs.A, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, umask=case.umask, start_new_session=True, preexec_fn=limit)
    try:
        r.out, r.err = p.communicate(case.answers, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        r.out, r.err = p.communicate()
        r.timed_out = True
    except BrokenPipeError:
        r.out, r.err = p.communicate()
    r.status = p.returncode
    stop.set()
    for t in feeders:
        t.join()
    return r


# ---------------------------------------------------------------- one case

class Verdict:
    def __init__(self, kind, text='', skip=None):
        self.kind = kind          # 'pass', 'skip', 'fail'
        self.text = text
        self.skip = skip          # reason of a skip
        self.failclass = None     # 'sanitizer', 'crash', 'hang', 'model', 'peer', 'also', 'trace'
        self.peer = False
        self.notes = []           # trace levels not compared, each with why
        self.traced = 0           # trace levels compared with the default level


def expected_status(status):
    if status == model.ANY:
        return 'any'
    if status == model.NONZERO:
        return 'not 0'
    return ' or '.join(str(s) for s in sorted(status))


def status_ok(want, got):
    if want == model.ANY:
        return True
    if want == model.NONZERO:
        return got != 0
    return got in want


def peer_command(c, case, dirs):
    """The system's command with the meaning of the parsed command line, or (None, why)."""
    if c.backups:
        return None, 'backups'
    if c.op not in ('cp', 'mv', 'rm', 'ln'):
        return None, 'no peer for ' + str(c.op)
    f = c.flags
    if 'i' in f and c.op == 'rm':
        return None, 'rm -i'
    if c.op == 'ln' and ('r' in f or 'F' in f or 'n' in f or 'i' in f):
        return None, 'ln -r, -F, --no-clobber or -i'
    if 'x' in f and c.op == 'mv':
        return None, 'mv -x'
    if c.op == 'cp' and 'r' in f and 'D' not in f and any(e['kind'] == 'l' for e in case.entries):
        return None, 'cp -r with symbolic links'
    if c.op in ('cp', 'mv') and 'i' in f and 'n' in f:
        return None, '-i with -n'
    prog = {'cp': '/bin/cp', 'mv': '/bin/mv', 'rm': '/bin/rm', 'ln': '/bin/ln'}[c.op]
    args = [prog]
    for letter, on in (('r', c.op in ('cp', 'rm')), ('p', c.op == 'cp'), ('n', c.op in ('cp', 'mv')),
                       ('i', c.op in ('cp', 'mv')), ('f', c.op == 'rm'), ('s', c.op == 'ln'),
                       ('N', c.op == 'ln'), ('T', True), ('d', c.op == 'rm'), ('x', c.op in ('cp', 'rm')),
                       ('D', c.op == 'cp')):
        if on and letter in f:
            args.append('-' + letter.replace('N', 'n').replace('D', 'd') if letter != 'x' else '--one-file-system')
    if 'force' in f and c.op in ('cp', 'rm', 'ln'):
        args.append('-f')
    if c.op == 'mv' and 'i' not in f and 'n' not in f:
        args.append('-f')
    if 'r' in f and any(e['kind'] in 'pc' for e in case.entries) and c.op == 'cp':
        return None, 'a special file named on the command line with -r'
    names = [field(x.rstrip(b'/')) for x in c.files[:-1]]
    if c.op == 'cp' and len(set(names)) < len(names):
        return None, 'two sources of one name'
    if c.op == 'ln' and any(x.endswith(b'/') for x in c.files):
        return None, 'ln with a trailing slash'
    if c.op in ('cp', 'mv') and 'r' in f and any(x.endswith(b'/') for x in c.files):
        return None, 'a walk named with a trailing slash'
    given = [b'-t', dirs.unrender(c.targetdir)] if c.targetdir is not None else []
    return [os.fsencode(a) for a in args] + given + [b'--'] + [dirs.unrender(x) for x in c.files], None


def needs_root(case):
    """Other owners, devices, modes that close a file or directory to its owner."""
    for e in case.entries:
        if 'owner' in e or e['kind'] == 'c':
            return True
        if e['kind'] in 'fp' and e['mode'] & 0o600 != 0o600 or e['kind'] == 'd' and e['mode'] & 0o700 != 0o700:
            return True
    return False


def check(case, exe_dir, want_peer=True):
    """Runs one case; the verdict and, for a failure, its text."""
    if needs_root(case) and os.geteuid() != 0:
        return Verdict('skip', skip='needs root (other owners, devices, closed modes)')
    dirs = Dirs(exe_dir)
    try:
        return check_in(case, exe_dir, dirs, want_peer)
    finally:
        dirs.remove()


def traced(case, exe, first):
    """The case again at each of its trace levels, against the run `first`
    (its dirs, before, after, run, statuses, errs): a failure or None, and the
    levels it was not compared at, each with why."""
    notes = []
    for level in case.traces:
        diffs, why = trace_run(case, exe, level, first)
        if why:
            notes.append('trace %s not compared: %s' % (level.decode(), why))
        if diffs:
            v = Verdict('fail', 'run again at the trace level %s, against the default level: %s' % (
                level.decode(), '\n'.join(diffs)))
            v.failclass, v.level = 'trace', level
            return v, notes
    return None, notes


def run_rounds(case, exe_dir, dirs, also=(), trace=None, errs=None, log=None):
    """The commands before the one checked, each after its writes, then that
    one's writes: their statuses, or the verdict of one that went wrong. With
    `errs`, each one's standard error and what it wrote into the log `log`."""
    statuses = []
    for writes, prog, argv in case.pre:
        apply_writes(writes, dirs)
        if trace is not None:
            argv = with_trace(argv, trace)
        at = 1 if argv and argv[0][:1] == b'=' else 0
        since = log_size(log)
        r = run_tool(os.path.join(exe_dir, 'bin', os.fsdecode(prog)), argv[:at] + list(also) + argv[at:], dirs, case)
        v = sanitizer_verdict(r)
        if v:
            v.text = 'round %d of %d: %s' % (len(statuses) + 1, len(case.pre), v.text)
            return statuses, v
        statuses.append(r.status)
        if errs is not None:
            errs.append((r.err, log_since(log, since)))
    apply_writes(case.writes, dirs)
    return statuses, None


def data_of(seed, size):
    return (hashlib.blake2b(write_data(seed, size), digest_size=12).hexdigest(), size, False)


def play(case, dirs, before, out=None):
    """The model over every command of the case: the model, the statuses of the
    commands before the one checked, that one's status and the trees it leaves
    (`out`: the checked run's output, whose prompts say how answers were taken)."""
    m = new_model(case, dirs, before, out)
    env = dirs.render(case.backup_env) if case.backup_env is not None else None
    pre = []
    for writes, prog, argv in case.pre:
        for root, rel, seed, size in writes:
            m.write(root, rel, data_of(seed, size))
        pre.append(m.run(prog, [dirs.render(t) for t in argv], env)[0])
    for root, rel, seed, size in case.writes:
        m.write(root, rel, data_of(seed, size))
    status, want = m.run(case.prog, [dirs.render(t) for t in case.argv], env)
    return m, pre, status, want


def check_in(case, exe_dir, dirs, want_peer):
    materialize(case, dirs)
    roots = dirs.roots()
    before = snapshot(roots)
    exe = os.path.join(exe_dir, 'bin', os.fsdecode(case.prog))
    errs = []
    statuses, v = run_rounds(case, exe_dir, dirs, errs=errs)
    ready = snapshot(roots) if case.pre or case.writes else before  # as the command checked found it
    run = None
    if v is None:
        run = run_tool(exe, case.argv, dirs, case)
        v = sanitizer_verdict(run)
    if v and v.failclass == 'hang' and undecided(case, dirs, before):
        return Verdict('skip', skip='no end, in a case the model does not decide: ' + undecided(case, dirs, before))
    if v:
        return v
    after = snapshot(roots)
    try:
        m, pre, status, want = play(case, dirs, before, run.out)
    except model.Undecided as u:
        # Whatever the tool does here, it must do it at every trace level.
        fail, notes = traced(case, exe, types.SimpleNamespace(
            dirs=dirs, before=before, after=after, run=run, statuses=statuses, errs=errs))
        v = fail or Verdict('skip', skip=str(u))
        v.notes, v.traced = notes, len(case.traces) - len(notes)
        return v
    policy = {'mode', 'uid', 'gid', 'mtime', 'links', 'sparse', 'dirmode', 'dirtime'}
    diffs = compare(want, after, policy)
    if not status_ok(status, run.status):
        diffs.insert(0, 'status %d, want %s' % (run.status, expected_status(status)))
    for i, (w, got) in enumerate(zip(pre, statuses)):
        if not status_ok(w, got):
            diffs.insert(i, 'round %d of %d: status %d, want %s' % (i + 1, len(pre), got, expected_status(w)))
    if m.cmd.verbose:
        diffs += verbose_lines(run.out, case, dirs, ready, after)
    if diffs:
        v = Verdict('fail', '\n'.join(diffs))
        v.failclass = 'model'
        v.stderr = run.err
        return v
    fail, notes = traced(case, exe, types.SimpleNamespace(
        dirs=dirs, before=before, after=after, run=run, statuses=statuses, errs=errs))
    if fail:
        return fail
    v = Verdict('pass')
    v.notes, v.traced = notes, len(case.traces) - len(notes)
    if case.also:
        d2 = also_run(case, exe, dirs, after, run.status, statuses, run.out)
        if d2:
            v = Verdict('fail', 'run again with %s:\n' % b' '.join(case.also).decode() + '\n'.join(d2))
            v.failclass = 'also'
            return v
    if want_peer and m.peer_ok and not case.pre:
        cmd, why = peer_command(m.cmd, case, dirs)
        if cmd is not None:
            d3 = peer_run(case, cmd, after, m.cmd, dirs)
            v.peer = True
            if d3:
                v = Verdict('fail', 'the system\'s %s on the same trees: %s\n' % (
                    os.path.basename(cmd[0]).decode(), b' '.join(cmd[1:]).decode('utf-8', 'backslashreplace'))
                    + '\n'.join(d3))
                v.failclass = 'peer'
    return v


def shell_words(line):
    """The words of a line as a shell reads them, each with whether it was
    quoted ('...' or $'...'); None where the line is no such text."""
    words, i, n = [], 0, len(line)
    cur, quoted = None, False
    simple = {ord('n'): b'\n', ord('t'): b'\t', ord('r'): b'\r', ord('a'): b'\a', ord('b'): b'\b',
              ord('e'): b'\x1b', ord('f'): b'\f', ord('v'): b'\v', ord('\\'): b'\\', ord("'"): b"'",
              ord('"'): b'"', ord('?'): b'?'}
    while i < n:
        c = line[i]
        if c == ord(' '):
            if cur is not None:
                words.append((cur, quoted))
            cur, quoted = None, False
            i += 1
            continue
        if cur is None and line[i:i + 2] in (b'->', b'=>') and line[i + 2:i + 3] in (b'', b' '):
            words.append((line[i:i + 2], False))  # the arrow between two names, no shell word
            i += 2
            continue
        if cur is None:
            cur = b''
        if line.startswith(b"$'", i):
            quoted = True
            i += 2
            while True:
                if i >= n:
                    return None
                c = line[i]
                if c == ord("'"):
                    i += 1
                    break
                if c != ord('\\'):
                    cur += bytes([c])
                    i += 1
                    continue
                if i + 1 >= n:
                    return None
                e = line[i + 1]
                if e in simple:
                    cur += simple[e]
                    i += 2
                elif e == ord('x'):
                    j = i + 2
                    while j < n and j < i + 4 and chr(line[j]) in '0123456789abcdefABCDEF':
                        j += 1
                    if j == i + 2:
                        return None
                    cur += bytes([int(line[i + 2:j], 16)])
                    i = j
                elif chr(e) in '01234567':
                    j = i + 1
                    while j < n and j < i + 4 and chr(line[j]) in '01234567':
                        j += 1
                    cur += bytes([int(line[i + 1:j], 8) & 0xff])
                    i = j
                else:
                    return None
        elif c == ord("'"):
            quoted = True
            j = line.find(b"'", i + 1)
            if j < 0:
                return None
            cur += line[i + 1:j]
            i = j + 1
        elif chr(c) in '\\"$`;&|<>()*?[]#~=%!{}\t\n' or c < 32 or c >= 127:
            return None  # a byte the shell would take for more than itself
        else:
            cur += bytes([c])
            i += 1
    if cur is not None:
        words.append((cur, quoted))
    return words


def verbose_lines(out, case, dirs, before, after):
    """What is wrong with the lines of --verbose on standard output: each must
    read back as shell words, its quoted words the names of paths of the run
    (there before or after it, an argument as given, or a name one line makes
    and a later one moves on: a backup that a later backup of the run rotates)."""
    roots = {k: v for k, v in dirs.roots().items()}
    args = {dirs.render(t) for t in case.argv}
    problems = []
    lines = []
    for line in out.split(b'\n'):
        while line.startswith(b'Overwrite ') and b'? ' in line:  # what the prompts asked first
            line = line[line.index(b'? ') + 2:]
        if not line:
            continue
        # A backup made for the thing done ends its line: " (backup: NAME)".
        head, sep, backup = line.partition(b' (backup: ')
        words = shell_words(head)
        if sep and words is not None:
            more = shell_words(backup[:-1]) if backup.endswith(b')') else None
            words = words + more if more is not None and len(more) == 1 and more[0][1] else None
        if words is None or not any(q for _, q in words):
            problems.append('--verbose line that reads back as no names: %r' % line)
            continue
        lines.append((line, [w for w, q in words if q]))
    def place(w):
        return os.path.normpath(w if w.startswith(b'/') else roots['A'] + b'/' + w)

    made = set()  # places a line made (its last name) that a later line names again
    for i, (_, names) in enumerate(lines):
        if any(place(names[-1]) == place(w) for _, later in lines[i + 1:] for w in later):
            made.add(place(names[-1]))
    for line, names in lines:
        for w in names:
            if w in args or w.rstrip(b'/') in args or place(w) in made:
                continue
            p = w if w.startswith(b'/') else roots['A'] + b'/' + w
            if os.path.lexists(p):
                continue
            # Gone now: there before, by its path or with the links of its directories followed.
            head, name = os.path.split(p.rstrip(b'/'))
            ways = {os.path.normpath(p), os.path.join(os.path.realpath(head), name)}
            keys = set()
            for q in ways:
                for label, rp in roots.items():
                    if q == rp:
                        keys.add((label, b''))
                    elif q.startswith(rp + b'/'):
                        keys.add((label, q[len(rp) + 1:]))
            if not any(k[1] == b'' or k in before or k in after for k in keys):
                problems.append('--verbose names %r, no path of the run, in the line %r' % (w, line))
    return problems


def prompts(out):
    """The paths the prompts on standard output asked about, in order."""
    return re.findall(rb'Overwrite (.*?)\? ', out)


def answers_of(case, dirs, out):
    """All yes, all no, or {absolute path: [answer to each prompt of it]} as
    the tool asked (a prompt after the last answer reads none: a no)."""
    lines = case.answers.split(b'\n')[:-1]
    if len({x[:1].lower() for x in lines}) <= 1 or out is None:
        return case.answers.lower().startswith(b'y')
    got = {}
    for i, p in enumerate(prompts(out)):
        yes = i < len(lines) and lines[i][:1] in b'yYjJoO'
        got.setdefault(os.path.normpath(os.path.join(os.fsencode(dirs.A), p)), []).append(yes)
    return got


def new_model(case, dirs, before, out=None):
    roots = dirs.roots()
    devs = dirs.devs
    return model.Model(before, {k: (roots[k], devs[k]) for k in roots}, roots['A'],
                       os.geteuid(), os.getegid(), case.umask, answers_of(case, dirs, out),
                       (hashlib.blake2b(FIFO_DATA, digest_size=12).hexdigest(), len(FIFO_DATA), False),
                       (hashlib.blake2b(b'', digest_size=12).hexdigest(), 0, False), case.close_fails)


def undecided(case, dirs, before):
    """The model's reason for leaving a case open, or None."""
    try:
        play(case, dirs, before)
    except model.Undecided as u:
        return str(u)
    return None


def sanitizer_verdict(run):
    if any(mark in run.err for mark in SANITIZER_MARKS):
        v = Verdict('fail', 'sanitizer report:\n' + run.err.decode('utf-8', 'replace')[-6000:])
        v.failclass = 'sanitizer'
        return v
    if run.timed_out:
        v = Verdict('fail', 'no end after %d s' % TIMEOUT)
        v.failclass = 'hang'
        return v
    if run.status < 0:
        v = Verdict('fail', 'killed by signal %d\n%s' % (-run.status, run.err.decode('utf-8', 'replace')[-3000:]))
        v.failclass = 'crash'
        return v
    return None


# Half of the second runs go under a low limit of open files: a walk short of
# descriptors comes to the same result all the same.
ALSO_FILES = (12, 16, 23, 32)


def also_files(case):
    """The limit of open files of the case's second run, or None."""
    return ALSO_FILES[case.seed % 8] if case.seed % 8 < len(ALSO_FILES) else None


def also_run(case, exe, first_dirs, first, first_status, first_statuses, first_out):
    """The same case again with extra arguments (after an =name that names the
    operation): the same trees and the same status."""
    dirs = Dirs(os.path.dirname(os.path.dirname(exe)))
    try:
        materialize(case, dirs)
        statuses, v = run_rounds(case, os.path.dirname(os.path.dirname(exe)), dirs, case.also)
        if v:
            return [v.text]
        at = 1 if case.argv and case.argv[0][:1] == b'=' else 0
        files = also_files(case)
        r = run_tool(exe, case.argv[:at] + list(case.also) + case.argv[at:], dirs, case, files=files)
        if files and b'object has invalid vptr' in r.err:
            return []  # the sanitizer's own runtime, short of a descriptor, not the tool: not judged
        v = sanitizer_verdict(r)
        if v:
            return [v.text]
        # A copy of a FIFO kept its time at the moment the feeder wrote or not: no time is compared then.
        fed = source_fifos(case, case.argv)
        again = snapshot(dirs.roots())
        diffs = compare(placeless(first, first_dirs), placeless(again, dirs),
                        {'mode', 'uid', 'gid', 'peer', 'dirmode'} | (set() if fed else {'mtime'}))
        diffs += same_links(first, again)
        if r.status != first_status:
            diffs.insert(0, 'status %d, the first run %d' % (r.status, first_status))
        for i, (got, first) in enumerate(zip(statuses, first_statuses)):
            if got != first:
                diffs.insert(i, 'round %d: status %d, the first run %d' % (i + 1, got, first))
        # The prompts, in the walk's order: the same answers go to the same files.
        asked = [first_dirs.unrender(p) for p in prompts(first_out)]
        if [dirs.unrender(p) for p in prompts(r.out)] != asked:
            diffs.insert(0, 'prompts in another order than the first run\'s: %s' % b', '.join(
                dirs.unrender(p) for p in prompts(r.out)).decode('utf-8', 'backslashreplace')[:600])
        return diffs
    finally:
        dirs.remove()


def placeless(snap, dirs):
    """Link texts with the places of the trees written as @A@, @B@."""
    out = {}
    for k, rec in snap.items():
        if rec['kind'] == 'l':
            rec = dict(rec, text=dirs.unrender(rec['text']))
        out[k] = rec
    return out


# ---------------------------------------------------------------- trace levels

# The levels a case runs at once more, against the same case at the default
# level: the quieter problem lines (2); level 5 into a log file outside the
# trees; level 6 into a log file "s" in the current directory, tree A (a
# general digit followed by text: the text is the log's path); system calls at
# 5 beside a default general level; the default level into a log file, which
# must then hold the lines the default level writes to standard error; nothing
# at all (0), on standard error and into a log file; hex dumps of every byte
# read and written (only where the trees hold little data).
TRACE_LEVELS = [b'%V2', b'%V5@L@', b'%D6s', b'%D5s,', b'%V1@L@', b'%D0', b'%D0@L@', b'%D7s,3@L@']
TRACE_SEPARATORS = b'\t\n\f\r ,-:;'


def is_trace(word):
    return word[:1] == b'%' and word[1:2] in (b'D', b'V', b'd', b'v')


def at_default(argv):
    """The words without the trace arguments (those before "--")."""
    end = argv.index(b'--') if b'--' in argv else len(argv)
    return [w for i, w in enumerate(argv) if i >= end or not is_trace(w)]


def with_trace(argv, level):
    """The words with a trace argument: before "--", or last."""
    at = argv.index(b'--') if b'--' in argv else len(argv)
    return argv[:at] + [level] + argv[at:]


def trace_parts(level):
    """(general level, the log file's path or None, whether a letter has a level
    of its own) of a trace argument, by the grammar of the option string:
    per-letter items (digit, letter, separator) until a digit that starts none;
    that one is the general level, and any text after it the log's path."""
    s = level[2:] or b'2'
    i, letters = 0, False
    while i < len(s):
        if not s[i:i + 1].isdigit():
            i += 1
            continue
        if s[i + 2:i + 3] and s[i + 2:i + 3] in TRACE_SEPARATORS:
            i, letters = i + 3, True
            continue
        return int(s[i:i + 1]), s[i + 1:] or None, letters
    return 1, None, letters


def trace_levels_of(case, levels=None):
    """The levels the case runs at besides the default: those given, else one
    case in two at one level, both by the case's seed."""
    if levels is not None:
        chosen = list(levels)
    else:
        h = int.from_bytes(hashlib.blake2b(b'trace %d' % case.seed, digest_size=4).digest(), 'little')
        chosen = [TRACE_LEVELS[(h >> 1) % len(TRACE_LEVELS)]] if h & 1 else []
    small = sum(e.get('size', 0) for e in case.entries) < (1 << 19)
    return [t if small or not t.startswith(b'%D7') else b'%V5@L@' for t in chosen]


def with_traces(case, levels=None):
    """The case at the default level (its own trace arguments taken out of
    every command), to be run again at each of its trace levels."""
    case.traces = trace_levels_of(case, levels)
    if case.traces:
        case.argv = at_default(case.argv)
        case.pre = [(w, prog, at_default(argv)) for w, prog, argv in case.pre]
    return case


def log_clash(case, logrel, before, after):
    """Why a log file that the trace makes at logrel in tree A may change what
    the run does, or None: a name of the run (before, after, on a command line,
    a name rs restores), or a link that leads to it or to tree A itself where a
    walk follows links (it would walk the log too)."""
    if ('A', logrel) in before or ('A', logrel) in after:
        return 'the trees hold its name'
    named = set()  # the entries of tree A a walk that follows links starts from
    for _, prog, argv in case.pre + [(None, case.prog, case.argv)]:
        try:
            c = model.Cmd(prog, argv, case.backup_env)
        except model.Undecided:
            c = None
        if c is None or c.op in ('cp', 'ln', 'lc') and 'r' in c.flags:
            named |= {rel for root, rel in map(entry_of, c.files if c else argv) if root == 'A'}
        for w in argv:
            f = field(w.rstrip(b'/'))
            if f == logrel:
                return 'a command line names it'
            try:
                if c is not None and c.op == 'rs' and c.style.base(f) == logrel:
                    return 'rs restores it'
            except model.Undecided:
                pass
    # The links such a walk meets, and the entries they lead to, until no new one is met.
    links = {e['rel']: os.path.normpath(os.path.join(os.path.dirname(e['rel']), e['text']))
             for e in case.entries if e['root'] == 'A' and e['kind'] == 'l'}
    tops, met = {x.rstrip(b'/') for x in named}, set()
    while True:
        new = {k for k in links if k not in met and any(k == t or k.startswith(t + b'/') for t in tops)}
        if not new:
            return None
        met |= new
        for k in new:
            to = links[k]
            if to in (b'.', logrel) or set(to.split(b'/')) == {b'..'}:
                return 'a walk that follows links meets one to it or to the tree it is in'
            tops.add(to)


def fifo_read_twice(case):
    """Whether a command line names one FIFO twice: what the second read gets
    depends on when its writer sees the first reader go."""
    try:
        c = model.Cmd(case.prog, case.argv, case.backup_env)
    except model.Undecided:
        return False
    kinds = {(e['root'], e['rel']): e['kind'] for e in case.entries}
    fifos = [entry_of(t.rstrip(b'/')) for t in c.files if kinds.get(entry_of(t.rstrip(b'/'))) == 'p']
    return len(set(fifos)) < len(fifos)


def unplaced(out, dirs):
    """Output with the places of the trees and of the log written as @A@, @B@, @L@."""
    for mark, d in ((b'@B@', dirs.B), (b'@A@', dirs.A), (b'@L@', dirs.log)):
        out = out.replace(os.fsencode(d), mark)
    return out


def log_size(path):
    try:
        return os.stat(path).st_size if path is not None else 0
    except OSError:
        return 0


def log_since(path, at):
    """What a log holds from the offset at on (b'' where there is none)."""
    try:
        with open(path, 'rb') as f:
            f.seek(at)
            return f.read()
    except (OSError, TypeError):
        return b''


def stderr_diffs(default, err, logged, general, letters):
    """What is wrong with a command's standard error `err` and log `logged` at a
    trace level against its standard error `default` at the default level (with
    the places of the trees written alike): the lines of the default level are
    written at every level from 1 on (into the log where there is one); a level
    of 1 and no letter above it writes no more than they."""
    if general < 1:
        return []
    have = {}
    for line in (err + b'\n' + logged).split(b'\n'):
        if line:
            have[line] = have.get(line, 0) + 1
    for line in default.split(b'\n'):
        if line and not have.get(line):
            return ['standard error at the default level has %r, neither standard error nor the log here'
                    % line[:300]]
        have[line] = have.get(line, 0) - 1
    more = [line for line, n in have.items() if n > 0]
    if general == 1 and not letters and more:
        return ['standard error and the log have %r, standard error at the default level not' % min(more)[:300]]
    return []


def trace_run(case, exe, level, first):
    """The case once more at a trace level: the same trees, hard links, status,
    standard output (prompts and --verbose lines); every line of standard error
    at the default level is also among the lines of standard error and the log
    (from level 1 on: level 0 writes no problem lines). Returns (differences,
    why it was not compared or None)."""
    first_dirs, before, first_run = first.dirs, first.before, first.run
    general, log, letters = trace_parts(level)
    if fifo_read_twice(case):
        return [], 'a FIFO named twice (what the second read gets depends on its writer)'
    logrel = log if log is not None and not log.startswith((b'/', b'@')) else None
    if logrel is not None:
        why = log_clash(case, logrel, before, first.after)
        if why:
            return [], 'a log file %s in the tree: %s' % (logrel.decode('utf-8', 'backslashreplace'), why)
    exe_dir = os.path.dirname(os.path.dirname(exe))
    dirs = Dirs(exe_dir)
    try:
        materialize(case, dirs)
        where = os.path.join(dirs.A, os.fsdecode(logrel)) if logrel is not None else (
            dirs.render(log).decode() if log is not None else None)
        errs = []
        statuses, v = run_rounds(case, exe_dir, dirs, trace=level, errs=errs, log=where)
        if v:
            return [v.text], None
        since = log_size(where)
        r = run_tool(exe, with_trace(case.argv, level), dirs, case)
        v = sanitizer_verdict(r)
        if v:
            return [v.text], None
        again = snapshot(dirs.roots())
        diffs = []
        logged = log_since(where, since)
        if where is not None:
            if logrel is not None:
                again.pop(('A', logrel), None)
            if not os.path.isfile(where):
                diffs.append('no log file %s' % unplaced(os.fsencode(where), dirs).decode('utf-8', 'backslashreplace'))
        # Times the runs set themselves are not compared, nor times where a FIFO's writer wrote.
        fed = source_fifos(case, case.argv)
        diffs += compare(placeless(first.after, first_dirs), placeless(again, dirs),
                         {'mode', 'uid', 'gid', 'peer', 'dirmode', 'sparse'} | (set() if fed else {'mtime', 'dirtime'}))
        diffs += same_links(first.after, again)
        if r.status != first_run.status:
            diffs.insert(0, 'status %d, at the default level %d' % (r.status, first_run.status))
        for i, (got, was) in enumerate(zip(statuses, first.statuses)):
            if got != was:
                diffs.insert(i, 'round %d: status %d, at the default level %d' % (i + 1, got, was))
        out, first_out = unplaced(r.out, dirs), unplaced(first_run.out, first_dirs)
        if out != first_out:
            a, b = out.split(b'\n'), first_out.split(b'\n')
            i = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            diffs.append('standard output: line %d %r, at the default level %r' % (
                i + 1, a[i] if i < len(a) else b'(none)', b[i] if i < len(b) else b'(none)'))
        for i, ((err, logged_then), (was, _)) in enumerate(zip(errs, first.errs)):
            diffs += ['round %d: %s' % (i + 1, d) for d in stderr_diffs(
                unplaced(was, first_dirs), unplaced(err, dirs), unplaced(logged_then, dirs), general, letters)]
        diffs += stderr_diffs(unplaced(first_run.err, first_dirs), unplaced(r.err, dirs), unplaced(logged, dirs),
                              general, letters)
        return diffs, None
    finally:
        dirs.remove()


def peer_run(case, cmd, tulk_after, c, tulk_dirs):
    """The system's command on a copy of the trees; its trees against the tool's."""
    dirs = Dirs(REPO)
    try:
        materialize(case, dirs)
        argv = [dirs.render(t) for t in cmd]
        real = [os.path.realpath(os.path.join(os.fsencode(dirs.A), a)) for a in argv[argv.index(b'--') + 1:]]
        if any(x != y and x.startswith(y + b'/') for x in real for y in real):
            return []  # a source inside another: the system's cp copies it once
        env = {'PATH': '/usr/bin:/bin', 'LC_ALL': 'C', 'HOME': dirs.scratch}
        stop, feeders = fifo_threads(case, case.argv, dirs)
        try:
            subprocess.run(argv, cwd=dirs.A, env=env, input=case.answers, capture_output=True,
                           umask=case.umask, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return []
        finally:
            stop.set()
            for t in feeders:
                t.join()
        got = placeless(snapshot(dirs.roots()), dirs)
        tulk_after = placeless(tulk_after, tulk_dirs)
        # The directories a copy or a move makes have their modes alike.
        policy = {'mode', 'peer'} | ({'mtime', 'dirtime'} if 'p' in c.flags and c.op == 'cp' else set())
        if c.op in ('cp', 'mv'):
            policy |= {'dirmode'}
        if c.op == 'mv':
            policy |= {'mtime'}
        return compare(tulk_after, got, policy)
    finally:
        dirs.remove()


# ---------------------------------------------------------------- shrinking

def ddmin(items, fails, budget):
    """The smallest sublist for which fails() holds (delta debugging)."""
    n = 2
    while len(items) >= 2 and budget():
        chunk = max(1, len(items) // n)
        parts = [items[i:i + chunk] for i in range(0, len(items), chunk)]
        done = False
        for i in range(len(parts)):
            rest = [x for j, p in enumerate(parts) if j != i for x in p]
            if not budget():
                return items
            if fails(rest):
                items, n, done = rest, max(n - 1, 2), True
                break
        if not done:
            if n >= len(items):
                break
            n = min(len(items), n * 2)
    if len(items) == 1 and budget() and fails([]):
        return []
    return items


def renamed(case, old, new):
    """The case with every path field old called new."""
    def fix(p):
        return b'/'.join(new if x == old else x for x in p.split(b'/'))
    c = case.copy()
    c.entries = []
    for e in case.entries:
        e = dict(e, rel=fix(e['rel']))
        for k in ('target', 'text'):
            if k in e:
                e[k] = fix(e[k])
        c.entries.append(e)
    c.argv = [fix(t) for t in case.argv]
    return c


PLAIN_MODE = {'f': 0o644, 'p': 0o644, 'c': 0o644, 'd': 0o755}


def plainer(case, what):
    """The case with the entries' owners, modes or times (what) left as they come."""
    c = case.copy()
    c.entries = []
    for e in case.entries:
        e = dict(e)
        if 'owner' in what:
            e.pop('owner', None)
        if 'mtime' in what:
            e.pop('mtime', None)
        if 'mode' in what and 'mode' in e:
            e['mode'] = PLAIN_MODE[e['kind']]
        c.entries.append(e)
    return c


def plain(name):
    return len(name) <= 8 and all(chr(x).isalnum() for x in name)


def shrink(case, exe_dir, failclass, seconds):
    end = time.time() + seconds
    budget = lambda: time.time() < end  # noqa: E731
    tries = [0]

    def still(c):
        tries[0] += 1
        try:
            v = check(c, exe_dir, want_peer=failclass == 'peer')
        except Exception:
            return False
        return v.kind == 'fail' and v.failclass == failclass

    best = case
    for _ in range(2):
        def with_entries(es):
            c = best.copy()
            c.entries = closure(es)
            return c
        es = ddmin(list(best.entries), lambda es: still(with_entries(es)), budget)
        best = with_entries(es)

        def with_argv(av):
            c = best.copy()
            c.argv = av
            return c
        av = ddmin(list(best.argv), lambda av: still(with_argv(av)), budget)
        best = with_argv(av)
        if best.backup_env is not None:
            c = best.copy()
            c.backup_env = None
            if budget() and still(c):
                best = c
        if best.answers:
            c = best.copy()
            c.answers = b''
            if budget() and still(c):
                best = c
        if best.pre:
            def with_pre(pre):
                c = best.copy()
                c.pre = pre
                return c
            best = with_pre(ddmin(list(best.pre), lambda pre: still(with_pre(pre)), budget))
        if best.writes:
            c = best.copy()
            c.writes = []
            if budget() and still(c):
                best = c
    for what in (('owner', 'mtime', 'mode'), ('owner',), ('mtime',), ('mode',)):
        if budget() and still(plainer(best, what)):
            best = plainer(best, what)
    # Long and strange names shortened where the failure does not need them.
    names = sorted({x for e in best.entries for x in e['rel'].split(b'/') if not plain(x)}, key=len, reverse=True)
    for i, name in enumerate(names):
        short = b'n%d' % i
        if budget() and still(renamed(best, name, short)):
            best = renamed(best, name, short)
    return best, tries[0]


# ---------------------------------------------------------------- reporting

def sh(b):
    """A bash word for bytes."""
    if b and all(32 < c < 127 and chr(c) not in '\'"\\$`!*?[]{}();&|<>~#=%' for c in b):
        return b.decode()
    out = "$'"
    for c in b:
        ch = chr(c)
        if ch in "'\\":
            out += '\\' + ch
        elif 32 <= c < 127:
            out += ch
        else:
            out += '\\x%02x' % c
    return out + "'"


def sh_token(t):
    parts = []
    rest = t
    while rest:
        at = min([rest.find(m) for m in (b'@A@', b'@B@', b'@L@') if rest.find(m) >= 0] or [len(rest)])
        if at:
            parts.append(sh(rest[:at]))
        if at < len(rest):
            parts.append('"$%s"' % chr(rest[at + 1]))
            rest = rest[at + 3:]
        else:
            rest = b''
    return ''.join(parts) or "''"


def script(case, verdict, exe_dir):
    """A bash script that makes the trees and runs the command; for a case with
    trace levels, a function that does so at a level, run at the default level
    and at each of them on trees of the same data, and the listings compared."""
    traced = bool(case.traces)
    head = ['#!/usr/bin/env bash',
            '# tulk gen: case seed %d (rerun: tests/gen/gen.py --seed %d --cases 1%s)' % (
                case.seed, case.seed, " --trace-levels='%s'" % ' '.join(t.decode() for t in case.traces)
                if traced else ''),
            '# ' + verdict.text.replace('\n', '\n# ')[:4000],
            'set -e',
            'T=$(cd "${T:-%s}" && pwd)   # the build tree' % exe_dir.replace('"', '\\"')]
    L = ['S=$(mktemp -d); A=$S/a; L=$S/log; mkdir "$A"',
         'B=$(mktemp -d /dev/shm/tulk-gen-far-XXXXXX)/b; mkdir "$B"',
         'cd "$A"; umask 022']
    where = lambda e, rel: ('"$B"/' if e['root'] == 'B' else './') + sh(rel)  # noqa: E731
    # Data: random, or the generator's own where two runs need the same.
    rand = (lambda seed, n: 'data %d %d' % (seed, n)) if traced else (lambda seed, n: 'head -c %d /dev/urandom' % n)
    for e in case.entries:
        p = where(e, e['rel'])
        k = e['kind']
        if k == 'd':
            L.append('mkdir %s' % p)
        elif k == 'f' and 'sparse' in e:
            L.append('truncate -s %d %s' % (e['size'], p))
            for i, (off, data) in enumerate(content(e)):
                L.append('%s | dd of=%s bs=4096 seek=%d conv=notrunc status=none'
                         % (rand(e['data'] + i, len(data)), p, off // 4096))
        elif k == 'f':
            L.append('%s > %s' % (rand(e['data'], e['size']), p) if e['size'] else ': > %s' % p)
        elif k == 'h':
            L.append('ln %s %s' % (where(e, e['target']), p))
        elif k == 'l':
            L.append('ln -s -- %s %s' % (sh(e['text']), p))
        elif k == 'p':
            L.append('mkfifo %s' % p)
        elif k == 'c':
            L.append('mknod %s c %d %d' % (p, os.major(e['rdev']), os.minor(e['rdev'])))
    for e in sorted(case.entries, key=lambda e: -e['rel'].count(b'/')):
        if e['kind'] in ('h', 'l'):
            continue
        p = where(e, e['rel'])
        if 'owner' in e:
            L.append('chown %d:%d %s' % (e['owner'][0], e['owner'][1], p))
        if e['mode'] != PLAIN_MODE[e['kind']]:
            L.append('chmod %04o %s' % (e['mode'], p))
        if 'mtime' in e:
            L.append('touch -h -d @%d.%09d %s' % (e['mtime'] // 10 ** 9, e['mtime'] % 10 ** 9, p))
    named = source_fifos(case, case.argv)
    fifos = [e for e in case.entries if e['kind'] == 'p']
    if fifos:
        L.append('# a FIFO named as a source gets a writer, every other one a reader:')
        for e in fifos:
            p = where(e, e['rel'])
            if (e['root'], e['rel']) not in named:
                L.append('(timeout 20 cat %s >/dev/null 2>&1 &)' % p)
                continue
            L.append('(timeout 20 sh -c \'[ -p "$1" ] && printf "written into the FIFO\\n%%.0s" 1 2 3 > "$1"\' '
                     'sh %s 2>/dev/null &)' % p)
    env = ''
    if case.backup_env is not None:
        env = 'BACKUP=%s ' % sh_token(case.backup_env)
    if case.close_fails is not None:
        env += 'LD_PRELOAD="$T"/libcloseeio.so TULK_CLOSE_EIO_NAME=%s ' % sh(case.close_fails)
    L.append('umask %03o' % case.umask)

    def command(prog, argv):
        asan = SAN_ENV['ASAN_OPTIONS'] + (':verify_asan_link_order=0' if case.close_fails is not None else '')
        words = [sh_token(t) for t in argv]
        if traced:  # the trace argument, if one is given, where the generator puts it
            words = with_trace(words, '"${V[@]}"') if '--' in words else words + ['"${V[@]}"']
        cmd = '%sASAN_OPTIONS=%s UBSAN_OPTIONS=%s "$T"/bin/%s %s' % (
            env, asan, SAN_ENV['UBSAN_OPTIONS'], sh(prog), ' '.join(words))
        if case.answers and len(set(case.answers.split(b'\n')[:-1])) > 1:
            return 'printf %%s %s | %s' % (shlex.quote(case.answers.decode()), cmd)  # the answers as they were mixed
        if case.answers:
            first = case.answers.split(b'\n')[0].decode()
            return 'yes %s | %s' % (shlex.quote(first), cmd) if first else cmd + ' </dev/null'
        return cmd + ' </dev/null'

    def writes(ws):
        for root, rel, seed, size in ws:
            p = where({'root': root}, rel)
            L.append('if [ ! -L %s ] && { [ -f %s ] || [ ! -e %s ]; }; then %s > %s; fi'
                     % (p, p, p, rand(seed, size), p))
    L.append('set +e')
    if traced:
        L.append('V=(); [ -z "$1" ] || V=("${1//@L@/$L}"); log=$L; [ -z "$2" ] || log=$A/$2')

    def kept(name):
        """Redirections that keep a command's standard output and error, and what it logs."""
        return (' >"$S"/out.%s 2>"$S"/err.%s' % (name, name), 'tail -c +$((n + 1)) "$log" > "$S"/log.%s 2>/dev/null'
                % name) if traced else ('', None)
    names = ['round%d' % (i + 1) for i in range(len(case.pre))] + ['last']
    for i, (ws, prog, argv) in enumerate(case.pre):
        writes(ws)
        to, log = kept(names[i])
        L.append(('n=$(stat -c %s "$log" 2>/dev/null || echo 0); ' if traced else '') + command(prog, argv) + to
                 + '; echo "round %d: status $?"' % (i + 1) + ('; ' + log if log else ''))
    writes(case.writes)
    to, log = kept('last')
    if traced:
        L.append('n=$(stat -c %s "$log" 2>/dev/null || echo 0)')
    L.append(command(case.prog, case.argv) + to)
    if case.also:
        L.append('# and the same trees again with: %s%s' % (' '.join(sh_token(t) for t in case.also), (
            ', under ulimit -n %d' % also_files(case)) if also_files(case) else ''))
    if not traced:
        L.append('echo "status $?"; find "$A" "$B" -mindepth 1 -printf \'%M %u:%g %8s %p %l\\n\'')
        return '\n'.join(head + L) + '\n'
    # Each run lists what it left (paths from the tree's top, times the run set as "now",
    # the log of a level that writes one into tree A left out) and keeps each command's
    # standard output, standard error and log with the places written as @A@, @B@, @L@.
    L.append('echo "status $?"; ' + log)
    L.append('for R in A B; do cd "${!R}"; '
             'find . -mindepth 1 ! -path "./${2:-/}" -printf "%T@ $R %M %u:%g %s %n %P %l\\n" | awk -v t0="$t0" '
             '\'{ t = $1; if (t + 0 >= t0) t = "now"; print substr($0, length($1) + 2) " time " t }\'; '
             'find . -type f ! -path "./${2:-/}" -exec cksum {} + | sed "s/^/$R /"; done | LC_ALL=C sort')
    L.append('for f in "$S"/out.* "$S"/err.* "$S"/log.*; do '
             'sed "s|$B|@B@|g; s|$A|@A@|g; s|$L|@L@|g" "$f" > "$D/$3.${f##*/}"; done')
    out = head + [
        'data() { python3 -c \'import random, sys; sys.stdout.buffer.write(random.Random(int(sys.argv[1]))'
        '.randbytes(int(sys.argv[2])))\' "$1" "$2"; }',
        'lines() { cat "$@" 2>/dev/null | grep -v "^$" | LC_ALL=C sort; }',
        'run() {  # run TRACE LOG NAME: new trees, the commands with the trace argument TRACE (its log LOG in',
        '         # tree A), their statuses and what they left; each command\'s NAME.out, .err, .log in $D',
        '    t0=$(date +%s)'] + ['    ' + x for x in L] + ['}',
        'D=$(mktemp -d)', "(run '' '' default) > \"$D\"/default.trees 2>/dev/null", 'rc=0']
    for i, t in enumerate(case.traces):
        general, log, letters = trace_parts(t)
        inside = log if log is not None and not log.startswith((b'/', b'@')) else None
        n = 'level%d' % (i + 1)
        out.append("(run %s %s %s) > \"$D\"/%s.trees 2>/dev/null" % (sh(t), sh(inside) if inside else "''", n, n))
        out.append('echo "== %s against the default level: trees and statuses"; '
                   'diff "$D"/default.trees "$D"/%s.trees || rc=1' % (t.decode(), n))
        out.append('for c in %s; do' % ' '.join(names))
        out.append('    echo "== $c: standard output"; diff "$D"/default.out.$c "$D"/%s.out.$c || rc=1' % n)
        if general >= 1:
            out.append('    echo "== $c: lines of standard error at the default level that neither standard error '
                       'nor the log has at %s:"' % t.decode())
            out.append('    LC_ALL=C comm -23 <(lines "$D"/default.err.$c) <(lines "$D"/%s.err.$c "$D"/%s.log.$c) '
                       '| grep . && rc=1' % (n, n))
        if general == 1 and not letters:
            out.append('    echo "== $c: lines of standard error and the log at %s that standard error at the '
                       'default level has not:"' % t.decode())
            out.append('    LC_ALL=C comm -13 <(lines "$D"/default.err.$c) <(lines "$D"/%s.err.$c "$D"/%s.log.$c) '
                       '| grep . && rc=1' % (n, n))
        out.append('done')
    out.append('cat "$D"/default.trees; exit $rc')
    return '\n'.join(out) + '\n'


# ---------------------------------------------------------------- the run

STOP = None  # set in each worker: the run is over, cases not yet begun are left


def worker_start(stop):
    global STOP
    STOP = stop


def work(args):
    """One case: its verdict (a failure carries its case, to be shrunk later)."""
    seed, exe_dir, also, peer, deadline, levels = args
    if (deadline is not None and time.time() > deadline) or (STOP is not None and STOP.is_set()):
        return None  # handed out before the run was over, begun after
    case = with_traces(make_case(seed), levels)
    case.also = also
    try:
        v = check(case, exe_dir, want_peer=peer)
    except Exception:
        v = Verdict('fail', 'the generator failed:\n' + traceback.format_exc())
        v.failclass = 'generator'
    v.found = time.time()
    v.seed = seed
    if v.kind == 'fail':
        v.case = case
    return v


def shrunk(args):
    """A failure shrunk, checked again and written as a script."""
    v, exe_dir, seconds = args
    case, tries = v.case, 0
    if v.failclass not in ('trace', 'generator'):
        case = case.copy()
        case.traces = []  # only the run that failed is shrunk and written
    elif v.failclass == 'trace':
        case = case.copy()
        case.traces = [v.level]
    if v.failclass != 'generator':
        small, tries = shrink(case, exe_dir, v.failclass, seconds)
        v2 = check(small, exe_dir, want_peer=v.failclass == 'peer')
        if v2.kind == 'fail' and v2.failclass == v.failclass:
            v2.seed, v2.found, v2.failclass = v.seed, v.found, v.failclass
            v2.level = getattr(v, 'level', None)
            v, case = v2, small
    v.script = script(case, v, exe_dir) if v.failclass != 'generator' else v.text
    v.tries = tries
    return v


def signature(v):
    """What kind of failure: its class and the word that says what differed."""
    if v.failclass == 'trace':
        return v.failclass, v.level  # the first failure at each level
    first = v.text.split('\n')[0]
    words = first.split(': ', 1)[-1].split()
    return v.failclass, (words[0] if words else '')


def selftest_model():
    """The model on a few cases whose outcome the README states in words."""
    st = model.Style(b'.3')
    assert [st.name(b'd/f', g) for g in (1, 2, 3)] == [b'd/f.1', b'd/f.2', b'd/f.3'], 'BACKUP=.3'
    st = model.Style(b'2#')
    assert [st.name(b'd/f', g) for g in (1, 2)] == [b'd/#f', b'd/##f'] and st.keep == 2, 'BACKUP=2#'
    st = model.Style(b'-bak')
    assert st.name(b'f', 1) == b'f-bak' and st.keep == 1, 'BACKUP=-bak'
    st = model.Style(None)
    assert st.name(b'f', 8) == b'f--------' and st.keep == 8, 'no BACKUP'
    assert model.Style(b'-x').name(b'f', 2) == b'f-x-x', 'suffix x'
    assert model.Style(b'2-').base(b'd/f--') == b'd/f', 'rs f--'
    c = model.Cmd(b'cp', [b'-f', b'=mv', b'a', b'b'], None)
    assert c.op == 'mv' and 'f' in c.flags and c.files == [b'a', b'b'], 'cp -f =mv a b'
    c = model.Cmd(b'cp', [b'a', b'=mv', b'b'], None)
    assert c.op == 'cp' and c.files == [b'a', b'=mv', b'b'], '=name after a file'
    c = model.Cmd(b'rm', [b'--', b'-r', b'%D3log', b'=cp'], None)
    assert c.files == [b'-r', b'%D3log', b'=cp'] and not c.flags, 'rm -- *'
    c = model.Cmd(b'CP', [b'a', b'%V3', b'b', b'-b'], None)
    assert c.op == 'cp' and not c.backups and c.files == [b'a', b'b'], 'CP ... -b'
    c = model.Cmd(b'tulk', [b'=CP', b'+B3#', b'a', b'b'], None)
    assert c.backups and c.style.char == '#' and c.style.keep == 3, 'tulk =CP +B3#'
    c = model.Cmd(b'cp', [b'--quiet', b'--rec', b'a', b'b'], None)
    assert c.flags == {'f', 'r'}, '--quiet --rec'
    c = model.Cmd(b'cp', [b'--force', b'a', b'b'], None)
    assert c.flags == {'force'}, '--force is no -f'
    assert model.Cmd(b'bp', [b'--force', b'a'], None).refused, 'bp --force'
    c = model.Cmd(b'cp', [b'--backup=3#', b'a', b'b'], None)
    assert c.backups and c.style.char == '#' and c.style.keep == 3, '--backup=3#'
    for prog, argv in ((b'rs', [b'x', b'--no-clobber']), (b'cp', [b'-fq', b'a', b'b']), (b'ln', [b'-p', b'a']),
                       (b'cp', [b'-p', b'=rm', b'a']), (b'rm', [b'+x']), (b'rs', [b'--no-c']),
                       (b'cp', [b'--no', b'a', b'b']), (b'bl', [b'--verbose'])):
        assert model.Cmd(prog, argv, None).refused, b' '.join([prog] + argv).decode()
    c = model.Cmd(b'tulk', [b'-s', b'=ln', b'a', b'b'], None)
    assert not c.refused and 's' in c.flags and c.op == 'ln', 'tulk -s =ln'
    c = model.Cmd(b'rm', [b'--no', b'a'], None)
    assert not c.refused and not c.backups, 'rm --no is --no-backup'
    c = model.Cmd(b'bp', [b'--backup=3', b'a'], b'-x')
    assert c.style.char == '-' and c.style.suffix == 'x' and c.style.keep == 3, 'a count alone'
    c = model.Cmd(b'bp', [b'--backup=', b'a'], b'2#')
    assert c.style.char == '#' and c.style.keep == 2 and c.style.refused is None, '--backup='
    c = model.Cmd(b'bp', [b'+B-/x', b'a'], None)
    assert c.style.refused == '-/x' and not c.style.refused_env, 'a suffix with /'
    c = model.Cmd(b'cp', [b'a', b'b'], b'-..')
    assert c.style.refused == '-..' and c.style.refused_env, 'BACKUP=-..'
    assert model.Style(None).backups_among([b'f', b'f-', b'f---', b'g--', b'-', b'--']) == {b'f-', b'f---', b'--'}
    assert model.Style(b'.3').backups_among([b'f', b'f.1', b'f.2', b'x.1', b'x.3', b'y.0', b'y.1']) == \
        {b'f.1', b'f.2', b'x.3', b'y.1'}
    assert model.Style(b'#').backups_among([b'f', b'##f', b'#g']) == {b'##f'}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(REPO, 'build-asan'),
                    help='the build tree whose bin/ holds the tool (default: build-asan)')
    ap.add_argument('--seconds', type=float, default=None, help='run for this long (default 60)')
    ap.add_argument('--cases', type=int, default=None, help='run this many cases')
    ap.add_argument('--seed', type=int, default=None, help='the seed of the first case (default: random)')
    ap.add_argument('--jobs', type=int, default=min(4, os.cpu_count() or 1), help='worker processes')
    ap.add_argument('--shrink-seconds', type=float, default=120, help='time to shrink one failure')
    ap.add_argument('--also-args', default='', help='run every case again with these extra arguments '
                    '(e.g. --also-args=--jobs=4) and demand the same outcome')
    ap.add_argument('--no-peer', action='store_true', help='do not compare with the system\'s commands')
    ap.add_argument('--trace-levels', default=None, metavar='LEVELS',
                    help='run every case again at each of these trace arguments (blank-separated, @L@ for the '
                    'log\'s place; "all": %s; "none": at the default level only) and compare with the same case '
                    'at the default level, and nothing else (no system\'s commands); without it one case in two '
                    'runs again at one of them' % ' '.join(t.decode() for t in TRACE_LEVELS))
    ap.add_argument('--max-failures', type=int, default=500, help='stop after this many failures')
    ap.add_argument('--max-shrunk', type=int, default=4,
                    help='shrink the first failure of this many kinds (the others are named by their seed)')
    ap.add_argument('--out', default=None, help='write each failure\'s script into this directory')
    ap.add_argument('--selftest', action='store_true', help='the model\'s own checks and a few fixed seeds')
    ap.add_argument('--show', type=int, default=None, metavar='SEED', help='print the case of a seed and exit')
    a = ap.parse_args()
    exe_dir = os.path.abspath(a.build)
    levels = None
    if a.trace_levels is not None:
        levels = TRACE_LEVELS if a.trace_levels == 'all' else [] if a.trace_levels == 'none' else [
            os.fsencode(x) for x in shlex.split(a.trace_levels)]
        bad = [t for t in levels if not is_trace(t)]
        if bad:
            print('gen: --trace-levels: %s is no trace argument (%%D, %%V, %%d or %%v and an option string)'
                  % bad[0].decode(), file=sys.stderr)
            return 2
        a.no_peer = a.no_peer or bool(levels)
    if a.show is not None:
        c = with_traces(make_case(a.show), levels)
        v = Verdict('fail', '(shown, not run)')
        print(script(c, v, exe_dir), end='')
        return 0
    if not os.access(os.path.join(exe_dir, 'bin', 'tulk'), os.X_OK):
        print('gen: no tool at %s/bin/tulk (build it first, e.g. cmake --preset sanitizers && '
              'cmake --build --preset sanitizers)' % exe_dir, file=sys.stderr)
        return 2
    if a.selftest:
        selftest_model()
        a.seed = 1 if a.seed is None else a.seed
        a.cases = 40 if a.cases is None else a.cases
    seconds = a.seconds if a.seconds is not None else (None if a.cases else 60.0)
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1, 10 ** 9)
    also = [os.fsencode(x) for x in shlex.split(a.also_args)]
    print('gen: seed %d, %s, %d workers, tool %s/bin%s' % (
        seed, ('%d cases' % a.cases) if a.cases else ('%g s' % seconds), a.jobs, exe_dir,
        (', again with ' + a.also_args) if also else ''), flush=True)
    if os.geteuid() != 0:
        print('gen: not root: cases with other owners, devices or closed modes are skipped', flush=True)
    t0 = time.time()
    deadline = t0 + seconds if seconds else None

    def tasks():
        i = 0
        while (a.cases is None or i < a.cases) and (deadline is None or time.time() < deadline) \
                and not stop.is_set():
            yield (seed + i, exe_dir, also, not a.no_peer, deadline, levels)
            i += 1

    counts = {'pass': 0, 'skip': 0, 'fail': 0}
    reasons, peers, failures, first_fail = {}, 0, [], None
    not_traced, traced = {}, 0
    ctx = multiprocessing.get_context('fork')
    stop = ctx.Event()
    # Cases begun run to their end (and remove their trees); the rest come back as None.
    with ctx.Pool(a.jobs, initializer=worker_start, initargs=(stop,)) as pool:
        for v in pool.imap_unordered(work, tasks()):
            if v is None:
                stop.set()
                continue
            counts[v.kind] += 1
            if v.kind == 'skip':
                reasons[v.skip] = reasons.get(v.skip, 0) + 1
            for why in v.notes:
                not_traced[why] = not_traced.get(why, 0) + 1
            traced += v.traced
            if v.peer:
                peers += 1
            if v.kind == 'fail':
                if first_fail is None:
                    first_fail = v.found - t0
                failures.append(v)
                print('gen: case seed %d failed (%s) after %.1f s: %s' % (
                    v.seed, v.failclass, v.found - t0, v.text.split('\n')[0][:150]), flush=True)
                if len(failures) >= a.max_failures:
                    stop.set()
    elapsed = time.time() - t0
    # The first failure of each kind is shrunk (sanitizer reports first), the others named.
    first = {}
    for v in sorted(failures, key=lambda v: (v.failclass != 'sanitizer', v.found)):
        first.setdefault(signature(v), v)
    chosen = list(first.values())[:a.max_shrunk]
    if chosen:
        print('gen: shrinking %d failure%s (%g s each at most) ...' % (
            len(chosen), 's' if len(chosen) > 1 else '', a.shrink_seconds), flush=True)
        with ctx.Pool(min(a.jobs, len(chosen))) as pool:
            done = pool.map(shrunk, [(v, exe_dir, a.shrink_seconds) for v in chosen])
        for v in done:
            print('\n== FAILED: case seed %d (%s), found after %.1f s, shrunk in %d runs' % (
                v.seed, v.failclass, v.found - t0, v.tries), flush=True)
            print(v.script, flush=True)
            if a.out and v.failclass != 'generator':
                os.makedirs(a.out, exist_ok=True)
                with open(os.path.join(a.out, 'gen-%d.sh' % v.seed), 'w') as f:
                    f.write(v.script)
    total = sum(counts.values())
    print('\ngen: %d cases in %.0f s: %d passed, %d failed, %d skipped; %d also checked against the system\'s '
          'commands' % (total, elapsed, counts['pass'], counts['fail'], counts['skip'], peers))
    print('gen: %d runs at a trace level compared with the default level' % traced)
    if first_fail is not None:
        print('gen: first failure after %.1f s' % first_fail)
    for why, n in sorted(reasons.items(), key=lambda kv: -kv[1]):
        print('   skipped %5d: %s' % (n, why))
    for why, n in sorted(not_traced.items(), key=lambda kv: -kv[1]):
        print('   not compared %5d: %s' % (n, why))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
