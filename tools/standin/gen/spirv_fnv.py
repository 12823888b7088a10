"""A SPIR-V module whose FNV-1a hash (64-bit, over the module's bytes) is a
given value, made from another by one added instruction.

The runtime recognises some of the game's shaders by that hash of their
prepared SPIR-V. The stand-in's shaders are our own GLSL, so a module that is
to be recognised gets an OpModuleProcessed string (debug information, no
effect on the shader) whose free bytes are solved for the hash:

- the bytes after the free ones are fixed, so the state the hash must have
  right after them follows by running FNV-1a backwards from the target
  (h_before = (h_after * P^-1) ^ byte);
- one FNV-1a step, h' = (h ^ b) * P, changes only the low byte of h before
  the multiplication, so h ^ b = h + d with d = (L ^ b) - L, L the low byte
  of h. Over n free bytes the end state is h0 P^n + sum d_i P^(n-i+1), linear
  in the d_i modulo 2^64;
- d_i = 2 e_i + 1 (odd, so that no free byte is 0, which would end the
  string) leaves sum e_i (2 P^(n-i+1)) = D modulo 2^64, i.e. modulo 2^63 after
  halving; small e_i come from a lattice reduction (LLL) of that knapsack;
- walking the bytes forwards turns each d_i back into a byte, b_i = L ^ (L +
  d_i), valid when L + d_i stays within 0..255 and b_i is ASCII (the string
  stays UTF-8, as SPIR-V's strings are). A salt before the free bytes gives
  another try when it does not.
"""
import struct
from fractions import Fraction

P = 0x100000001B3
BASIS = 0xCBF29CE484222325
MASK = (1 << 64) - 1
P_INV = pow(P, -1, 1 << 64)
OP_MODULE_PROCESSED = 330
FREE_BYTES = 24
TRIES = 200


class ForgeError(Exception):
    pass


def fnv1a(data, h=BASIS):
    for b in data:
        h = ((h ^ b) * P) & MASK
    return h


def fnv1a_back(data, h):
    """The state before data that ends in h after it."""
    for b in reversed(data):
        h = ((h * P_INV) & MASK) ^ b
    return h


def _debug_end(words):
    """The word index where the debug instructions end: the first annotation,
    type, constant or variable (OpModuleProcessed is the last debug kind)."""
    i = 5
    while i < len(words):
        n, op = words[i] >> 16, words[i] & 0xFFFF
        if n == 0 or i + n > len(words):
            raise ForgeError("malformed SPIR-V")
        if 71 <= op <= 75 or op in (332, 5632, 5633) or 19 <= op <= 52 or op in (54, 59):
            return i
        i += n
    raise ForgeError("the module has no annotations or types")


def _lll(rows, delta=Fraction(3, 4)):
    """LLL reduction of integer row vectors (exact arithmetic)."""
    n = len(rows)
    B = [list(r) for r in rows]
    Bs, bb = [], []
    mu = [[Fraction(0)] * n for _ in range(n)]
    for i in range(n):
        v = [Fraction(x) for x in B[i]]
        for j in range(i):
            mu[i][j] = sum(x * y for x, y in zip(B[i], Bs[j])) / bb[j]
            v = [a - mu[i][j] * b for a, b in zip(v, Bs[j])]
        Bs.append(v)
        bb.append(sum(x * x for x in v))
    k = 1
    while k < n:
        for j in range(k - 1, -1, -1):
            if abs(mu[k][j]) > Fraction(1, 2):
                r = round(mu[k][j])
                B[k] = [a - r * b for a, b in zip(B[k], B[j])]
                for m in range(j):
                    mu[k][m] -= r * mu[j][m]
                mu[k][j] -= r
        if bb[k] >= (delta - mu[k][k - 1] ** 2) * bb[k - 1]:
            k += 1
            continue
        B[k], B[k - 1] = B[k - 1], B[k]
        m = mu[k][k - 1]
        bn = bb[k] + m * m * bb[k - 1]
        mu[k][k - 1] = m * bb[k - 1] / bn
        bb[k] = bb[k - 1] * bb[k] / bn
        bb[k - 1] = bn
        for j in range(k - 1):
            mu[k - 1][j], mu[k][j] = mu[k][j], mu[k - 1][j]
        for i in range(k + 1, n):
            t = mu[i][k]
            mu[i][k] = mu[i][k - 1] - m * t
            mu[i][k - 1] = t + mu[k][k - 1] * mu[i][k]
        k = max(k - 1, 1)
    return B


def solve(h0, target, n=FREE_BYTES):
    """n non-zero ASCII bytes that take the FNV-1a state h0 to target, or None."""
    c = [pow(P, n - i, 1 << 64) for i in range(n)]
    D = (target - h0 * pow(P, n, 1 << 64) - sum(c)) % (1 << 64)
    if D % 2:
        return None
    D //= 2
    mod = 1 << 63
    K, T = 1 << 40, 1 << 4   # weight of the equation column, of the target row
    rows = []
    for i in range(n):
        r = [0] * (n + 2)
        r[i] = 1
        r[n] = K * (c[i] % mod)
        rows.append(r)
    rows.append([0] * n + [K * mod, 0])
    rows.append([0] * n + [K * D, T])
    for v in _lll(rows):
        if v[n] != 0 or abs(v[n + 1]) != T:
            continue
        # v = sum e_i row_i + q (mod row) + t (target row), t = +-1: the
        # e_i (times -t) solve the knapsack.
        sign = -1 if v[n + 1] == T else 1
        e = [sign * x for x in v[:n]]
        h, out = h0, bytearray()
        for ei in e:
            d = 2 * ei + 1
            low = h & 255
            if not 0 <= low + d <= 255:
                break
            b = low ^ (low + d)
            if b > 127:
                break
            out.append(b)
            h = ((h ^ b) * P) & MASK
        else:
            if h == target:
                return bytes(out)
    return None


def forge(spv, target):
    """spv (a SPIR-V module's bytes) with one OpModuleProcessed added at the
    end of its debug instructions, such that fnv1a(result) == target."""
    if len(spv) % 4 or len(spv) < 20:
        raise ForgeError("malformed SPIR-V")
    words = struct.unpack(f"<{len(spv) // 4}I", spv)
    if words[0] != 0x07230203:
        raise ForgeError("not a SPIR-V module")
    at = 4 * _debug_end(words)
    before, after = spv[:at], spv[at:]
    for salt in range(TRIES):
        s = b"qelt %03d " % salt
        size = len(s) + FREE_BYTES
        nwords = (size + 1 + 3) // 4   # with its NUL, padded to whole words
        head = struct.pack("<I", (1 + nwords) << 16 | OP_MODULE_PROCESSED)
        pad = bytes(4 * nwords - size)
        free = solve(fnv1a(before + head + s), fnv1a_back(pad + after, target & MASK))
        if free is not None:
            out = before + head + s + free + pad + after
            assert fnv1a(out) == target & MASK
            return out
    raise ForgeError(f"no module with FNV-1a {target:016x} in {TRIES} tries")
