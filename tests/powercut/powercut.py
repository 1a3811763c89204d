#!/usr/bin/python3
"""Power cuts under a small Linux guest: every file that existed before a command
must come through whole.

Each cut boots a guest under qemu (KVM where it runs a guest, else TCG) with
two fresh ext4 disks (image files made by mkfs.ext4 -d at its default
settings), runs one command of a static tulk in it, and kills qemu at a random
moment: while the command runs (a quarter of the cuts, however short the
command) or up to 30 s after it ended (ext4 commits its journal every 5 s and
writes data back after 30 s). The disks are then checked on the host, without
mounting them: e2fsck -fy, debugfs rdump of what they hold, and a checksum of
every file. A cut fails when a file that existed before the command is whole
under none of its names (source or target) or when a name holds an empty,
short or foreign file.

The disks are raw images with cache=unsafe: a write qemu has taken from the
guest is in the image file (the host's page cache survives the kill), and what
the guest kernel had not yet written to its disk is lost, as in a power cut.

Run (Python 3, standard library; qemu-system-x86, a kernel in /boot with its
modules, busybox-static and e2fsprogs; no root needed):

    cmake --preset static && cmake --build --preset static
    tests/powercut/powercut.py                        # a few cuts of each operation
    tests/powercut/powercut.py --cuts 100             # the longer run: 100 cuts each
    tests/powercut/powercut.py --tulk /other/tulk --ops mv-tree,cp-backup --cuts 20
    tests/powercut/powercut.py --list                 # the operations

The exit status is 0 when no cut lost or spoiled a file, 1 when one did (or a
guest failed), 77 when it cannot run here (the line says why).
"""

import argparse
import concurrent.futures
import ctypes
import hashlib
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP = 77
AFTER = 30.0  # a cut comes at most this long after the command ended
DURING = 0.25  # the share of cuts that fall while the command runs, however short it is
IMAGE_SIZE = '1G'  # sparse; large enough for mkfs.ext4's default (not the small) settings
GUEST_MEM = '256M'
# The modules the guest needs (each loaded after those it needs): the virtio
# disks and ext4, whose journal sums by crc32c.
MODULES = ['virtio_pci', 'virtio_blk', 'crc32c_generic', 'ext4']

# ------------------------------------------------------------------ operations
#
# An operation makes the trees of disks A and B (files under w/ on each, by a
# path relative to the disk), the guest's shell lines that run it, the mount
# options, and what must hold after any cut:
#   musts: (names, contents): one of the names holds one of the contents whole
#   allowed: name -> contents: a name that exists holds one of these whole
# A name is "a/..." or "b/..." (the disk and the path under its w/).


def digest(data):
    return hashlib.sha256(data).hexdigest()


class Op:
    def __init__(self, name, text, seed):
        self.name, self.text = name, text
        self.files = {'a': {}, 'b': {}}  # disk -> path under w/ -> bytes
        self.musts = []
        self.allowed = {}
        self.script = ''
        self.mount = {'a': 'defaults', 'b': 'defaults'}
        self.smp = 1
        self.r = random.Random(f'{name}:{seed}')

    def put(self, name, data):
        disk, path = name.split('/', 1)
        self.files[disk][path] = data

    def must_survive(self, names, data):
        """A file that existed before: whole under one of names; each name holds it or nothing."""
        h = digest(data)
        self.musts.append((names, {h: len(data)}))
        for n in names:
            self.allowed.setdefault(n, {})[h] = len(data)


def op_mv_tree(seed, jobs=False, control=False):
    if control:
        op = Op('control', "the tree of mv-tree moved by the guest's busybox: cp -r to a new name, sync, "
                'rename, sync, rm -r (never in the default set: a check of the checks)', seed)
    else:
        op = Op('mv-jobs' if jobs else 'mv-tree',
                'mv -r%s of 9,000 files in 100 directories from disk A to disk B' % (' --jobs=8' if jobs else ''),
                seed)
    for d in range(100):
        for f in range(90):
            path = f'd/s{d:03}/f{f:02}'
            data = op.r.randbytes(op.r.randint(1024, 16384))
            op.put('a/' + path, data)
            op.must_survive(['a/' + path, 'b/' + path], data)
    op.script = '/t/mv -r%s /a/w/d /b/w/' % (' --jobs=8' if jobs else '')
    if control:
        op.script = 'cp -r /a/w/d /b/w/.d && sync && mv /b/w/.d /b/w/d && sync && rm -r /a/w/d'
    op.smp = 2 if jobs else 1
    return op


def op_mv_big(seed):
    op = Op('mv-big', 'mv of one 32 MiB file from disk A to disk B', seed)
    data = op.r.randbytes(32 << 20)
    op.put('a/big', data)
    op.must_survive(['a/big', 'b/big'], data)
    op.script = '/t/mv /a/w/big /b/w/'
    return op


def op_rs(seed, noauto=False, walk=None):
    disk = 'b' if noauto else 'a'
    name = 'rs-noauto' if noauto else 'rs' if walk is None else 'rs-' + walk
    how = {None: 'rs of 20 files', 'walk': 'rs -r of 20 files in d',
           'jobs': 'rs -r --jobs=8 of 20 files in 4 directories'}[walk]
    op = Op(name, how + ' from their backups by rename%s' %
            (' on disk B mounted with noauto_da_alloc' if noauto else ' on disk A'), seed)
    names = []
    for i in range(20):
        f = f'f{i:02}' if walk is None else f'd/f{i:02}' if walk == 'walk' else f'd/e{i % 4}/f{i:02}'
        old, backup = (op.r.randbytes(op.r.randint(16 << 10, 256 << 10)) for _ in range(2))
        op.put(f'{disk}/{f}', old)
        op.put(f'{disk}/{f}-', backup)
        # The file holds its old content or the restored one, never neither;
        # the backup stays whole where it is.
        op.musts.append(([f'{disk}/{f}'], {digest(old): len(old), digest(backup): len(backup)}))
        op.allowed[f'{disk}/{f}'] = {digest(old): len(old), digest(backup): len(backup)}
        op.must_survive([f'{disk}/{f}-'], backup)
        names.append(f)
    if noauto:
        op.mount['b'] = 'noauto_da_alloc'
    if walk is None:
        op.script = f'cd /{disk}/w && /t/rs {" ".join(names)}'
    else:
        op.script = f'cd /{disk}/w && /t/rs {"--jobs=8 " if walk == "jobs" else ""}-r d'
    return op


def op_cp_backup(seed):
    op = Op('cp-backup', 'CP new f over an existing f, 10 times on disk A (the old f becomes f-)', seed)
    lines = ['cd /a/w', 'rc=0']
    for i in range(10):
        old, new = (op.r.randbytes(op.r.randint(64 << 10, 512 << 10)) for _ in range(2))
        f, n = f'a/f{i}', f'a/n{i}'
        op.put(f, old)
        op.put(n, new)
        # The old content is whole in f or in its backup f-; f holds the old or
        # the new content or nothing, never a part; the source stays whole.
        op.musts.append(([f, f + '-'], {digest(old): len(old)}))
        op.allowed[f] = {digest(old): len(old), digest(new): len(new)}
        op.allowed[f + '-'] = {digest(old): len(old)}
        op.must_survive([n], new)
        lines.append(f'/t/CP n{i} f{i} || rc=$?')
    op.script = '; '.join(lines) + '; (exit $rc)'
    return op


OPS = {
    'mv-tree': lambda s: op_mv_tree(s),
    'mv-big': op_mv_big,
    'rs': lambda s: op_rs(s),
    'rs-noauto': lambda s: op_rs(s, noauto=True),
    'rs-walk': lambda s: op_rs(s, walk='walk'),
    'rs-jobs': lambda s: op_rs(s, walk='jobs'),
    'cp-backup': op_cp_backup,
    'mv-jobs': lambda s: op_mv_tree(s, jobs=True),
    'control': lambda s: op_mv_tree(s, control=True),
}
DEFAULT_OPS = [n for n in OPS if n != 'control']

# ------------------------------------------------------------------ the guest

INIT = r'''#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /usr/bin /usr/sbin /sbin
/bin/busybox --install -s /bin
export PATH=/bin:/t
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
fail() { echo "PC:ERROR $*"; sync; poweroff -f; }
for m in $(cat /modules); do insmod /lib/modules/$m.ko || fail "insmod $m"; done
for d in vda vdb; do
  i=0; while [ ! -b /dev/$d ]; do i=$((i+1)); [ $i -gt 100 ] && fail "no /dev/$d"; sleep 0.1; done
done
for op in $(cat /proc/cmdline); do case $op in pcop=*) op=${op#pcop=}; break;; esac; done
. /ops/$op
mkdir -p /a /b
mount -t ext4 -o "$mount_a" /dev/vda /a || fail "mount A"
mount -t ext4 -o "$mount_b" /dev/vdb /b || fail "mount B"
echo PC:START
( eval "$script" ) >/dev/console 2>&1
echo "PC:END $?"
while :; do sleep 3600; done
'''


def elf_is_static(path):
    """Whether an ELF executable asks for no program interpreter."""
    try:
        with open(path, 'rb') as f:
            head = f.read(64)
            if head[:4] != b'\x7fELF' or head[4] != 2:
                return False
            phoff, = struct.unpack_from('<Q', head, 32)
            phentsize, phnum = struct.unpack_from('<HH', head, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return False
    return all(struct.unpack_from('<I', table, i * phentsize)[0] != 3 for i in range(phnum))


class Cpio:
    """An initramfs in the newc format, every entry owned by root."""

    def __init__(self):
        self.out, self.ino = bytearray(), 1

    def _entry(self, name, mode, data=b'', rdev=(0, 0)):
        name = name.encode() + b'\0'
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name), 0]
        self.ino += 1
        self.out += b'070701' + b''.join(b'%08X' % v for v in fields) + name
        self.out += b'\0' * (-len(self.out) % 4) + data
        self.out += b'\0' * (-len(self.out) % 4)

    def dir(self, name):
        self._entry(name, 0o040755)

    def file(self, name, data, mode=0o644):
        self._entry(name, 0o100000 | mode, data)

    def link(self, name, target):
        self._entry(name, 0o120777, target.encode())

    def chardev(self, name, major, minor):
        self._entry(name, 0o020600, rdev=(major, minor))

    def bytes(self):
        self._entry('TRAILER!!!', 0)
        return bytes(self.out)


def module_name(path):
    return re.sub(r'\.ko(\.\w+)?$', '', os.path.basename(path)).replace('-', '_')


def find_modules(moddir):
    """The modules the guest loads, each after those it needs: [(name, path)].

    One the kernel has built in is left out; one it has neither way raises KeyError."""
    paths, deps = {}, {}
    with open(os.path.join(moddir, 'modules.dep')) as f:
        for line in f:
            path, _, rest = line.partition(':')
            paths[module_name(path)] = os.path.join(moddir, path)
            deps[module_name(path)] = [module_name(d) for d in rest.split()]
    builtin = builtin_modules(moddir)
    order = []

    def add(m):
        if m in builtin or any(m == n for n, _ in order):
            return
        if m not in paths:
            raise KeyError(m)
        for d in reversed(deps[m]):
            add(d)
        order.append((m, paths[m]))

    for m in MODULES:
        add(m)
    return order


def module_bytes(path):
    with open(path, 'rb') as f:
        data = f.read()
    if path.endswith('.xz'):
        import lzma
        data = lzma.decompress(data)
    elif path.endswith('.zst'):
        raise OSError(f'{path}: zstd-compressed modules are not handled')
    elif path.endswith('.gz'):
        import gzip
        data = gzip.decompress(data)
    return data


def make_initramfs(path, tulk, busybox, modules, ops):
    c = Cpio()
    for d in ['bin', 'dev', 't', 'lib', 'lib/modules', 'ops', 'proc', 'sys', 'a', 'b']:
        c.dir(d)
    c.chardev('dev/console', 5, 1)
    with open(busybox, 'rb') as f:
        c.file('bin/busybox', f.read(), 0o755)
    c.link('bin/sh', 'busybox')
    with open(tulk, 'rb') as f:
        c.file('t/tulk', f.read(), 0o755)
    for name in ['mv', 'rs', 'CP', 'cp', 'rm']:
        c.link('t/' + name, 'tulk')
    for name, p in modules:
        c.file(f'lib/modules/{name}.ko', module_bytes(p))
    c.file('modules', ''.join(name + '\n' for name, _ in modules).encode())
    for op in ops:
        text = f"mount_a='{op.mount['a']}'\nmount_b='{op.mount['b']}'\nscript='{op.script}'\n"
        c.file('ops/' + op.name, text.encode())
    c.file('init', INIT.encode(), 0o755)
    with open(path, 'wb') as f:
        f.write(c.bytes())


def stage_trees(op, root):
    """The trees of the disks as host directories, for mkfs.ext4 -d."""
    for disk in 'ab':
        base = os.path.join(root, op.name, disk)
        os.makedirs(os.path.join(base, 'w'), exist_ok=True)
        for path, data in op.files[disk].items():
            full = os.path.join(base, 'w', path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'wb') as f:
                f.write(data)


# ------------------------------------------------------------------ one cut

def die_with_parent():
    # qemu ends with the harness, however the harness ends.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Env:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.kvm = not args.tcg and kvm_works(args)
        self.estimate = {}  # operation -> the longest time its command took
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.live = set()  # the guests running

    def interrupt(self, *_):
        """A signal ends every guest at once; the run then cleans up and fails."""
        self.stop.set()
        with self.lock:
            for q in self.live:
                q.kill()


def kvm_works(args):
    """Whether a guest under KVM gets as far as the kernel's first line (a /dev/kvm
    that opens may still run nothing, as under some hypervisors)."""
    if not os.access('/dev/kvm', os.R_OK | os.W_OK):
        return False
    q = subprocess.Popen([args.qemu, '-nodefaults', '-no-user-config', '-display', 'none', '-no-reboot',
                          '-accel', 'kvm', '-cpu', 'host', '-m', GUEST_MEM, '-serial', 'stdio',
                          '-kernel', args.kernel, '-append', 'console=ttyS0 panic=-1'],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         preexec_fn=die_with_parent)
    seen = threading.Event()

    def reader():
        for line in q.stdout:
            if b'Linux version' in line:
                seen.set()
                return

    threading.Thread(target=reader, daemon=True).start()
    ok = seen.wait(10)
    q.kill()
    q.wait()
    return ok


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def boot(env, op, cut_dir, rng):
    """Boots the guest on fresh disks and kills it at a random moment; returns how the cut went."""
    imgs, began = {}, time.monotonic()
    for disk in 'ab':
        imgs[disk] = os.path.join(cut_dir, disk + '.img')
        p = run(['mkfs.ext4', '-q', '-F', '-d', os.path.join(env.work, 'trees', op.name, disk), imgs[disk],
                 IMAGE_SIZE])
        if p.returncode != 0:
            return {'error': 'mkfs.ext4 failed: ' + p.stdout.decode(errors='replace')}
    accel = ['-accel', 'kvm', '-cpu', 'host'] if env.kvm else ['-accel', 'tcg', '-cpu', 'max']
    cmd = [env.args.qemu, '-nodefaults', '-no-user-config', '-display', 'none', '-no-reboot',
           *accel, '-m', GUEST_MEM, '-smp', str(op.smp), '-serial', 'stdio',
           '-kernel', env.args.kernel, '-initrd', os.path.join(env.work, 'initramfs.cpio'),
           '-append', f'console=ttyS0 quiet panic=-1 pcop={op.name}']
    for disk in 'ab':
        cmd += ['-drive', f'file={imgs[disk]},format=raw,if=virtio,cache=unsafe,discard=ignore']
    log = open(os.path.join(cut_dir, 'serial.log'), 'wb')
    with env.lock:
        if env.stop.is_set():
            log.close()
            return {'error': 'interrupted'}
        q = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             preexec_fn=die_with_parent)
        env.live.add(q)
    launched = time.monotonic()
    marks, cond = {}, threading.Condition()

    def reader():
        for line in q.stdout:
            log.write(line)
            log.flush()
            m = re.search(rb'PC:(START|END|ERROR)(.*)', line)
            with cond:
                if m:
                    marks.setdefault(m.group(1).decode(), (time.monotonic(), m.group(2).decode().strip()))
                cond.notify_all()
        with cond:
            marks['EXIT'] = (time.monotonic(), '')
            cond.notify_all()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    boot_limit = 60 if env.kvm else 300
    result = {}
    try:
        with cond:
            cond.wait_for(lambda: 'START' in marks or 'ERROR' in marks or 'EXIT' in marks, boot_limit)
            if 'START' not in marks:
                why = marks.get('ERROR', (0, ''))[1] or ('qemu ended' if 'EXIT' in marks else 'no start in time')
                return {'error': f'the guest did not start the command: {why}'}
            start = marks['START'][0]
            result['times'] = {'disks': launched - began, 'boot': start - launched}
            with env.lock:
                est = env.estimate.get(op.name)
            if est is None:
                # Until a command of the operation has ended, cuts come after the end: they measure it.
                cond.wait_for(lambda: 'END' in marks or 'EXIT' in marks, env.args.command_limit)
                base = marks['END'][0] if 'END' in marks else time.monotonic()
                deadline = base + rng.uniform(0, AFTER)
            elif rng.random() < DURING:
                deadline = start + rng.uniform(0, est)
            else:
                deadline = start + rng.uniform(0, est + AFTER)
            while not ('EXIT' in marks):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                if 'END' not in marks and time.monotonic() - start > env.args.command_limit:
                    break
                cond.wait(min(left, 1.0))
            cut = time.monotonic()
            q.kill()
            result['at'] = cut - start
            if 'END' in marks:
                end, rc = marks['END']
                result['ended'] = end - start
                result['rc'] = rc
                with env.lock:
                    env.estimate[op.name] = max(env.estimate.get(op.name, 0), end - start)
            if 'EXIT' in marks and marks['EXIT'][0] < cut:
                result['error'] = 'the guest ended by itself'
    finally:
        q.kill()
        q.wait()
        with env.lock:
            env.live.discard(q)
        t.join(5)
        log.close()
    result['images'] = imgs
    return result


def read_disk(img, out):
    """e2fsck -fy, then every file under w/ by debugfs rdump: path -> bytes."""
    p = run(['e2fsck', '-fy', img])
    fsck = p.returncode
    os.makedirs(out)
    run(['debugfs', '-R', f'rdump /w {out}', img])
    files = {}
    base = os.path.join(out, 'w')
    for root, _, names in os.walk(base):
        for n in names:
            full = os.path.join(root, n)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            with open(full, 'rb') as f:
                files[os.path.relpath(full, base)] = f.read()
    return fsck, p.stdout.decode(errors='replace'), files


def judge(op, disks):
    """The faults a cut left: (kind, name, what) for every must not met and every name spoiled."""
    got = {}
    for disk, files in disks.items():
        for path, data in files.items():
            got[f'{disk}/{path}'] = (digest(data), len(data))
    faults, blamed = [], set()
    for names, contents in op.musts:
        if any(n in got and got[n][0] in contents for n in names):
            continue
        blamed.update(names)
        size = max(contents.values())
        seen = [got[n] for n in names if n in got]
        if not seen:
            kind = 'lost'
        elif any(s[1] == 0 for s in seen):
            kind = 'empty'
        elif any(s[1] < size for s in seen):
            kind = 'short'
        else:
            kind = 'garbled'
        faults.append((kind, names[0], 'whole under none of ' + ', '.join(names)))
    for name, contents in op.allowed.items():
        if name in got and got[name][0] not in contents and name not in blamed:
            size = got[name][1]
            kind = 'empty' if size == 0 else 'short' if size < max(contents.values()) else 'garbled'
            faults.append(('spoiled-' + kind, name, f'holds {size} bytes of no version it may hold'))
    return faults


def one_cut(env, op, index, seed):
    rng = random.Random(seed)
    cut_dir = tempfile.mkdtemp(prefix=f'{op.name}-{index}-', dir=env.work)
    r = {'op': op.name, 'index': index, 'error': 'the harness failed'}
    try:
        r = boot(env, op, cut_dir, rng)
        r.update(op=op.name, index=index)
        if 'error' in r:
            return r
        disks, checking = {}, time.monotonic()
        for disk in 'ab':
            rc, text, disks[disk] = read_disk(r['images'][disk], os.path.join(cut_dir, 'out-' + disk))
            if rc >= 4:
                r.setdefault('fsck', []).append(f'disk {disk.upper()}: e2fsck status {rc}: {text[-500:]}')
        r['faults'] = judge(op, disks)
        r['times']['check'] = time.monotonic() - checking
        if 'ended' in r and r['rc'] != '0':
            r['error'] = f'the command ended with status {r["rc"]}'
        return r
    finally:
        for disk in 'ab':
            shutil.rmtree(os.path.join(cut_dir, 'out-' + disk), ignore_errors=True)
        bad = r.get('error') or r.get('faults') or r.get('fsck')
        if not (bad and env.args.keep_images):
            for disk in 'ab':
                try:
                    os.unlink(os.path.join(cut_dir, disk + '.img'))
                except OSError:
                    pass
        if bad and env.args.keep:
            # The serial log says what the guest did, faults.txt what the cut left.
            with open(os.path.join(cut_dir, 'faults.txt'), 'w') as f:
                f.write(describe(r) + '\n')
                for line in [r.get('error')] + r.get('fsck', []):
                    if line:
                        f.write(line + '\n')
                for kind, name, what in r.get('faults', []):
                    f.write(f'{kind} {name}: {what}\n')
            dest = os.path.join(env.args.keep, os.path.basename(cut_dir))
            shutil.rmtree(dest, ignore_errors=True)
            shutil.move(cut_dir, dest)
        else:
            shutil.rmtree(cut_dir, ignore_errors=True)


def describe(r):
    if 'at' not in r:
        return f"{r['op']} cut {r['index']}"
    when = f"at {r['at']:.1f} s"
    when += f", {r['at'] - r['ended']:.1f} s after the end" if 'ended' in r else ', during the command'
    return f"{r['op']} cut {r['index']} {when}"


# ------------------------------------------------------------------ the run

def preflight(args):
    """The reason the run cannot go here, or None."""
    if not shutil.which(args.qemu):
        return f'{args.qemu} not found (Debian: apt-get install qemu-system-x86)'
    for tool in ['mkfs.ext4', 'e2fsck', 'debugfs']:
        if not shutil.which(tool):
            return f'{tool} not found (Debian: apt-get install e2fsprogs)'
    if not args.kernel:
        kernels = sorted(f for f in os.listdir('/boot') if f.startswith('vmlinuz-')) if os.path.isdir('/boot') else []
        if not kernels:
            return 'no kernel in /boot (Debian: apt-get install linux-image-amd64)'
        args.kernel = os.path.join('/boot', kernels[-1])
    if not os.access(args.kernel, os.R_OK):
        return f'the kernel {args.kernel} cannot be read by this user'
    if not args.moddir:
        args.moddir = '/lib/modules/' + os.path.basename(args.kernel)[len('vmlinuz-'):]
    try:
        args.modules = find_modules(args.moddir)
    except OSError as e:
        return f"the kernel's modules: {e}"
    except KeyError as e:
        return f"the kernel's modules in {args.moddir} lack {e.args[0]}"
    if not args.busybox:
        for b in ['/bin/busybox', '/usr/bin/busybox']:
            if os.path.exists(b) and elf_is_static(b):
                args.busybox = b
                break
        else:
            return 'no static busybox (Debian: apt-get install busybox-static)'
    if not os.path.exists(args.tulk):
        return f'no tulk at {args.tulk} (cmake --preset static && cmake --build --preset static)'
    return None


def builtin_modules(moddir):
    try:
        with open(os.path.join(moddir, 'modules.builtin')) as f:
            return {module_name(line.strip()) for line in f}
    except OSError:
        return set()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--tulk', default=os.environ.get('POWERCUT_TULK', os.path.join(REPO, 'build-static/bin/tulk')),
                    help='the static tulk the guest runs (POWERCUT_TULK; default build-static/bin/tulk)')
    ap.add_argument('--ops', default=','.join(DEFAULT_OPS),
                    help='the operations, by name, comma-separated (default all but control)')
    ap.add_argument('--cuts', type=int, default=8, help='cuts of each operation (default 8)')
    ap.add_argument('--seconds', type=float, default=0,
                    help='start no cut after this many seconds (0: no limit); each operation gets its share in turn')
    ap.add_argument('--jobs', type=int, default=min(12, 2 * (os.cpu_count() or 1)),
                    help='guests at once (default twice the processors, at most 12: a guest mostly waits)')
    ap.add_argument('--seed', type=int, default=None)
    ap.add_argument('--kernel', default=None, help='the guest kernel (default the newest /boot/vmlinuz-*)')
    ap.add_argument('--moddir', default=None, help="the kernel's modules (default /lib/modules/VERSION)")
    ap.add_argument('--busybox', default=None, help='a static busybox (default /bin/busybox)')
    ap.add_argument('--qemu', default='qemu-system-x86_64')
    ap.add_argument('--tcg', action='store_true', help='emulate even where KVM is there')
    ap.add_argument('--command-limit', type=float, default=600, help='cut a command that runs longer than this')
    ap.add_argument('--keep', default=None, help="keep each failed cut's serial log and faults in DIR")
    ap.add_argument('--keep-images', action='store_true', help='with --keep, its disk images too')
    ap.add_argument('--verbose', action='store_true', help='how long each part of a cut took')
    ap.add_argument('--list', action='store_true', help='name the operations and exit')
    args = ap.parse_args()

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    names = [n for n in args.ops.split(',') if n]
    bad = [n for n in names if n not in OPS]
    if bad:
        ap.error(f'unknown operation {", ".join(bad)}; known: {", ".join(OPS)}')
    if args.list:
        for n in OPS:
            print(f'{n:10} {OPS[n](0).text}')
        return 0
    why = preflight(args)
    if why:
        print(f'powercut: skipped: {why}')
        return SKIP
    args.tulk = os.path.abspath(args.tulk)
    if not elf_is_static(args.tulk):
        print(f'powercut: {args.tulk} is not a static executable (cmake --preset static)')
        return 1
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)

    work = tempfile.mkdtemp(prefix='tulk-powercut.')
    env = Env(args, work)
    signal.signal(signal.SIGINT, env.interrupt)
    signal.signal(signal.SIGTERM, env.interrupt)
    results = []
    try:
        ops = [OPS[n](seed) for n in names]
        for op in ops:
            stage_trees(op, os.path.join(work, 'trees'))
        make_initramfs(os.path.join(work, 'initramfs.cpio'), args.tulk, args.busybox, args.modules, ops)
        print(f'powercut: seed {seed}, {args.cuts} cuts of each of {", ".join(names)}, {args.jobs} guests at once '
              f'({"KVM" if env.kvm else "TCG"}, kernel {os.path.basename(args.kernel)}), tulk {args.tulk}',
              flush=True)
        began = time.monotonic()
        # In turn, so that a limit of time shares the cuts among the operations.
        plan = [(op, i, f'{seed}:{op.name}:{i}') for i in range(args.cuts) for op in ops]

        def task(item):
            op, i, s = item
            if env.stop.is_set() or (args.seconds and time.monotonic() - began > args.seconds):
                return None
            r = one_cut(env, op, i, s)
            line = describe(r)
            if r.get('error'):
                line += ': ERROR ' + r['error']
            elif r['faults'] or r.get('fsck'):
                kinds = {}
                for kind, _, _ in r['faults']:
                    kinds[kind] = kinds.get(kind, 0) + 1
                line += ': FAILED ' + ', '.join(f'{v} {k}' for k, v in sorted(kinds.items()))
                line += ''.join('; ' + f for f in r.get('fsck', []))
                line += '; first: ' + '; '.join(f'{n} {w}' for _, n, w in r['faults'][:3])
            else:
                line += ': whole'
            if args.verbose and 'times' in r:
                line += ' (' + ', '.join(f'{k} {v:.1f} s' for k, v in r['times'].items()) + ')'
            print(line, flush=True)
            return r

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for r in pool.map(task, plan):
                if r is not None and not env.stop.is_set():
                    results.append(r)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print('\npowercut: operation   cuts during after failed  most files lost  most names spoiled')
    status = 0
    for op in ops:
        rs = [r for r in results if r['op'] == op.name]
        errors = [r for r in rs if r.get('error')]
        cuts = [r for r in rs if not r.get('error')]
        failed = [r for r in cuts if r['faults'] or r.get('fsck')]
        lost = [sum(1 for k, _, _ in r['faults'] if not k.startswith('spoiled')) for r in failed]
        spoiled = [len(r['faults']) - n for r, n in zip(failed, lost)]
        during = sum(1 for r in cuts if 'ended' not in r)
        most = f'{max(lost, default=0)} of {len(op.musts)}'
        print(f'powercut: {op.name:11} {len(cuts):4} {during:6} {len(cuts) - during:5} {len(failed):6}  '
              f'{most:15}  {max(spoiled, default=0)}' + (f'  ({len(errors)} guests failed)' if errors else ''))
        if failed or errors or not cuts:
            status = 1
    if env.stop.is_set():
        print('powercut: interrupted')
        status = 1
    total = [r for r in results if not r.get('error')]
    bad = [r for r in total if r['faults'] or r.get('fsck')]
    print(f'powercut: {len(total)} cuts: {len(total) - len(bad)} passed, {len(bad)} failed'
          + (f', {len(results) - len(total)} guests failed' if len(results) > len(total) else ''))
    return status


if __name__ == '__main__':
    sys.exit(main())
