#!/usr/bin/env python3
"""Gives a thin 64-bit Mach-O executable, as the linker left it, an LC_UUID
that follows its bytes alone, and mends its code signature to match.

The UUID names a build to the debugger, the crash reporter and dyld, which
refuses an arm64 executable without one, so it must stay; but the one
that Zig's linker writes can follow more than the bytes it writes: two
checkouts at different paths gave executables that differed in it alone.
Here it is the MD5 of the image with the UUID itself zeroed and the code
signature left out, made a name-based UUID (version 3), as ld64 and LLD
make theirs from the image. The signature, ad hoc as the linker writes it
for arm64, hashes every page of the image up to itself: the pages that the
new UUID changes are hashed again, and nothing else of it moves.

usage: macho-uuid.py EXECUTABLE
"""
import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_UUID = 0x1B
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_HASHTYPE_SHA256 = 2


class Fault(Exception):
    pass


def require(ok, text):
    if not ok:
        raise Fault(text)


def load_commands(image):
    """(command, offset) of each load command."""
    magic, _, _, _, count, size, _, _ = struct.unpack_from("<8I", image, 0)
    require(magic == MH_MAGIC_64, "not a thin 64-bit little-endian Mach-O image")
    require(32 + size <= len(image), "the load commands run past the end of the file")
    at = 32
    for _ in range(count):
        command, length = struct.unpack_from("<2I", image, at)
        require(length >= 8 and at + length <= 32 + size, "a load command runs past the others' end")
        yield command, at
        at += length


def content_uuid(image, uuid_at, signed_limit):
    """The UUID of the image's bytes up to signed_limit, the UUID's own
    16 bytes counted as zero."""
    digest = hashlib.md5(usedforsecurity=False)
    digest.update(image[:uuid_at])
    digest.update(bytes(16))
    digest.update(image[uuid_at + 16:signed_limit])
    uuid = bytearray(digest.digest())
    uuid[6] = (uuid[6] & 0x0F) | 0x30  # version 3: from an MD5 of a name
    uuid[8] = (uuid[8] & 0x3F) | 0x80  # the variant of RFC 4122
    return bytes(uuid)


def code_directory(image, dataoff, datasize):
    """The CodeDirectory's page size, number of pages, code limit and the
    offset of its first page hash."""
    magic, length, count = struct.unpack_from(">3I", image, dataoff)
    require(magic == CSMAGIC_EMBEDDED_SIGNATURE and length <= datasize, "the code signature is no SuperBlob")
    for i in range(count):
        slot, offset = struct.unpack_from(">2I", image, dataoff + 12 + 8 * i)
        if slot != CSSLOT_CODEDIRECTORY:
            continue
        cd = dataoff + offset
        (magic, _, _, _, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
         page_shift) = struct.unpack_from(">9I4B", image, cd)
        require(magic == CSMAGIC_CODEDIRECTORY, "the code signature's CodeDirectory has the magic %#x" % magic)
        require(hash_type == CS_HASHTYPE_SHA256 and hash_size == 32, "the code signature does not hash with SHA-256")
        require(code_limit == dataoff, "the code signature does not cover the image up to itself")
        return 1 << page_shift, code_slots, code_limit, cd + hash_offset
    raise Fault("the code signature has no CodeDirectory")


def rehash_pages(image, dataoff, datasize, changed):
    """Hashes again each page of the signature that holds a changed byte."""
    page, count, limit, hashes = code_directory(image, dataoff, datasize)
    require(count == (limit + page - 1) // page, "the code signature hashes %d pages of %d bytes" % (count, limit))
    for number in sorted({offset // page for offset in changed}):
        start = number * page
        image[hashes + 32 * number:hashes + 32 * (number + 1)] = hashlib.sha256(
            image[start:min(start + page, limit)]).digest()


def set_uuid(image):
    """Sets the image's UUID from its content; returns the UUID."""
    commands = dict((command, at) for command, at in load_commands(image))
    require(LC_UUID in commands, "the image has no LC_UUID")
    uuid_at = commands[LC_UUID] + 8
    signature = None
    if LC_CODE_SIGNATURE in commands:
        signature = struct.unpack_from("<2I", image, commands[LC_CODE_SIGNATURE] + 8)
        require(sum(signature) <= len(image), "the code signature runs past the end of the file")
    uuid = content_uuid(image, uuid_at, signature[0] if signature else len(image))
    image[uuid_at:uuid_at + 16] = uuid
    if signature:
        rehash_pages(image, signature[0], signature[1], range(uuid_at, uuid_at + 16))
    return uuid


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: macho-uuid.py EXECUTABLE")
    path = sys.argv[1]
    try:
        with open(path, "rb") as f:
            image = bytearray(f.read())
        set_uuid(image)
        with open(path, "r+b") as f:
            f.write(image)
    except (OSError, Fault, struct.error) as e:
        sys.exit("macho-uuid.py: %s: %s" % (path, e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
