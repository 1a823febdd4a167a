"""Real file systems on small loop images for the script tests, as root:
exFAT through exfat-fuse, ext4 with or without a journal. Each image lives
in the test's scratch folder; close() unmounts and detaches whatever was
set up. A copy of the image file taken while the file system is mounted is
the disk as a power cut at that moment leaves it: the loop device has
written there everything the file system handed it, and nothing more."""

import os
import shutil
import subprocess

KINDS = {
    "exfat": {"tools": ("mkfs.exfat", "mount.exfat-fuse", "losetup", "umount"),
              "mkfs": ["mkfs.exfat"], "mount": ["mount.exfat-fuse"]},
    "ext4": {"tools": ("mkfs.ext4", "e2fsck", "losetup", "mount", "umount"),
             "mkfs": ["mkfs.ext4", "-q", "-F"], "mount": ["mount", "-t", "ext4"]},
    "ext4-nojournal": {"tools": ("mkfs.ext4", "e2fsck", "losetup", "mount", "umount"),
                       "mkfs": ["mkfs.ext4", "-q", "-F", "-O", "^has_journal"], "mount": ["mount", "-t", "ext4"]},
}


def missing(kind, extra=()):
    """Why images of kind cannot be used here, or ""."""
    if os.geteuid() != 0:
        return "needs root"
    if kind == "exfat" and not os.path.exists("/dev/fuse"):
        return "needs /dev/fuse"
    absent = [t for t in KINDS[kind]["tools"] + tuple(extra) if shutil.which(t) is None]
    return "needs " + ", ".join(absent) if absent else ""


def run(args):
    return subprocess.run(args, capture_output=True, text=True, errors="replace")


class LoopImage:
    """An image of megabytes MiB holding a file system of kind, mounted at
    point; open() says why not when it fails."""

    def __init__(self, folder, name, kind, megabytes, image=None):
        self.kind = kind
        self.image = image or os.path.join(folder, name + ".img")
        self.point = os.path.join(folder, name)
        self.megabytes = megabytes
        self.loop = None
        self.mounted = False
        self.fresh = image is None

    def open(self):
        """Makes (unless given an image) and mounts it; "" or why not."""
        os.makedirs(self.point, exist_ok=True)
        if self.fresh:
            with open(self.image, "wb") as f:
                f.truncate(self.megabytes << 20)
            made = run(KINDS[self.kind]["mkfs"] + [self.image])
            if made.returncode != 0:
                return KINDS[self.kind]["mkfs"][0] + ": " + made.stderr.strip()
        loop = run(["losetup", "-f", "--show", self.image])
        if loop.returncode != 0:
            return "no free loop device: " + loop.stderr.strip()
        self.loop = loop.stdout.strip()
        mounted = run(KINDS[self.kind]["mount"] + [self.loop, self.point])
        if mounted.returncode != 0:
            return KINDS[self.kind]["mount"][0] + ": " + mounted.stderr.strip()
        self.mounted = True
        return ""

    def cut(self, copy):
        """The disk as a power cut now leaves it, in the image file copy."""
        subprocess.run(["cp", "--sparse=always", self.image, copy], check=True)

    def close(self):
        if self.mounted:
            run(["umount", self.point])
            self.mounted = False
        if self.loop:
            run(["losetup", "-d", self.loop])
            self.loop = None


def repair(image):
    """e2fsck -fy of an ext4 image, as after a power cut; its report."""
    return run(["e2fsck", "-fy", image]).stdout
