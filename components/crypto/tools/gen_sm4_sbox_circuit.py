#!/usr/bin/env python3
"""Derives a Boolean circuit for the SM4 S-box and writes it as C++.

The S-box is S(x) = A * inv(A * x + c) + c over GF(2^8) modulo
x^8+x^7+x^6+x^5+x^4+x^2+1, with A the circulant bit matrix below and
c = 0xd3. The inversion is done in the isomorphic tower field
GF((2^4)^2) = GF(16)[y] / (y^2 + y + lam), GF(16) = GF(2)[z] / (z^4 + z + 1):

    (a1 y + a0)^-1 = (a1 d) y + (a0 + a1) d,   d = (lam a1^2 + a1 a0 + a0^2)^-1

so the whole S-box becomes one 8x8 linear map into the tower basis (with
the affine map folded in), a handful of GF(16) products and one GF(16)
inversion (written from its algebraic normal form), and one linear map back
(with the outer affine map folded in). The choice of lam and of the root
that fixes the isomorphism is the one with the fewest gates. Linear maps
share common XOR pairs greedily.

Output: a function template over any type with ^, & and ~ (one bit of many
independent S-box inputs per machine word), so the same circuit serves
64-bit words and vectors. Usage: gen_sm4_sbox_circuit.py > sm4_sbox_circuit.inc
"""
import sys

POLY = 0x1F5
AFFINE_COLS = [0xCB, 0x97, 0x2F, 0x5E, 0xBC, 0x79, 0xF2, 0xE5]
AFFINE_C = 0xD3
# A few published S-box entries, to catch a wrong field or matrix here
# rather than in the cipher tests.
KNOWN = {0x00: 0xD6, 0x01: 0x90, 0x02: 0xE9, 0x03: 0xFE, 0x10: 0x2B, 0x11: 0x67, 0xFE: 0x39, 0xFF: 0x48}


def gmul8(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x100:
            a ^= POLY
    return r


def ginv8(a):
    if a == 0:
        return 0
    r = 1
    for _ in range(254):
        r = gmul8(r, a)
    return r


def apply_cols(cols, x):
    y = 0
    for j in range(8):
        if (x >> j) & 1:
            y ^= cols[j]
    return y


def affine(x):
    return apply_cols(AFFINE_COLS, x) ^ AFFINE_C


SBOX = [affine(ginv8(affine(x))) for x in range(256)]
for k, v in KNOWN.items():
    assert SBOX[k] == v, (hex(k), hex(SBOX[k]), hex(v))


def gmul4(a, b):
    r = 0
    for i in range(4):
        if (b >> i) & 1:
            r ^= a << i
    for i in (6, 5, 4):
        if (r >> i) & 1:
            r ^= 0x13 << (i - 4)
    return r


def ginv4(a):
    return next((b for b in range(16) if gmul4(a, b) == 1), 0)


def tmul(a, b, lam):
    # (a1 y + a0)(b1 y + b0) with y^2 = y + lam
    a0, a1, b0, b1 = a & 15, a >> 4, b & 15, b >> 4
    h = gmul4(a1, b1)
    lo = gmul4(a0, b0) ^ gmul4(h, lam)
    hi = gmul4(a1, b0) ^ gmul4(a0, b1) ^ h
    return lo | (hi << 4)


def matrix_from_map(f):
    """Column j = f(1 << j); f must be linear."""
    return [f(1 << j) for j in range(8)]


def mat_inv(cols):
    table = {apply_cols(cols, x): x for x in range(256)}
    assert len(table) == 256
    return [table[1 << j] for j in range(8)]


def rows_of(cols):
    return [[j for j in range(8) if (cols[j] >> i) & 1] for i in range(8)]


class Circuit:
    def __init__(self):
        self.lines = []
        self.n = 0
        self.gates = 0

    def new(self, expr, cost=1):
        name = "t%d" % self.n
        self.n += 1
        self.lines.append("  const W %s = %s;" % (name, expr))
        self.gates += cost
        return name

    def xor(self, a, b):
        return self.new("%s ^ %s" % (a, b))

    def and_(self, a, b):
        return self.new("%s & %s" % (a, b))

    def not_(self, a):
        return self.new("~%s" % a)

    def xor_all(self, terms):
        acc = terms[0]
        for t in terms[1:]:
            acc = self.xor(acc, t)
        return acc

    def linear(self, rows, inputs):
        """Outputs XOR(inputs[j] for j in row), sharing common pairs."""
        rows = [list(r) for r in rows]
        sig = list(inputs)
        while True:
            count = {}
            for r in rows:
                for i in range(len(r)):
                    for j in range(i + 1, len(r)):
                        p = (min(r[i], r[j]), max(r[i], r[j]))
                        count[p] = count.get(p, 0) + 1
            if not count or max(count.values()) < 2:
                break
            p = max(sorted(count), key=lambda q: count[q])
            sig.append(self.xor(sig[p[0]], sig[p[1]]))
            k = len(sig) - 1
            for r in rows:
                if p[0] in r and p[1] in r:
                    r.remove(p[0])
                    r.remove(p[1])
                    r.append(k)
        out = []
        for r in rows:
            assert r, "zero row"
            out.append(self.xor_all([sig[j] for j in r]))
        return out


def linear4(f):
    cols = [f(1 << j) for j in range(4)]
    return [[j for j in range(4) if (cols[j] >> i) & 1] for i in range(4)]


def build(lam, beta, emit=False):
    # Isomorphism: bit i of the SM4 field element is x^i, mapped to beta^i.
    powers = [1]
    for _ in range(7):
        powers.append(tmul(powers[-1], beta, lam))
    to_tower = powers
    from_tower = mat_inv(to_tower)
    # u = M A x + M c ; S = A M^-1 v + c
    m_in = [apply_cols(to_tower, AFFINE_COLS[j]) for j in range(8)]
    c_in = apply_cols(to_tower, AFFINE_C)
    m_out = [apply_cols(AFFINE_COLS, from_tower[j]) for j in range(8)]
    c_out = AFFINE_C

    c = Circuit()
    x = ["x[%d]" % j for j in range(8)]
    u = c.linear(rows_of(m_in), x)
    u = [c.not_(u[i]) if (c_in >> i) & 1 else u[i] for i in range(8)]
    a0, a1 = u[:4], u[4:]

    def mul4(p, q):
        prod = {}
        for i in range(4):
            for j in range(4):
                prod.setdefault(i + j, []).append(c.and_(p[i], q[j]))
        s = [c.xor_all(prod[k]) for k in range(7)]
        # z^4 = z + 1, z^5 = z^2 + z, z^6 = z^3 + z^2
        return [c.xor(s[0], s[4]), c.xor_all([s[1], s[4], s[5]]), c.xor_all([s[2], s[5], s[6]]), c.xor(s[3], s[6])]

    # d0 = lam a1^2 + a0^2 is linear in (a0, a1).
    sq_rows = linear4(lambda v: gmul4(gmul4(v, v), lam))
    sq0_rows = linear4(lambda v: gmul4(v, v))
    rows = [[j + 4 for j in sq_rows[i]] + sq0_rows[i] for i in range(4)]
    d0 = c.linear(rows, a0 + a1)
    p = mul4(a1, a0)
    delta = [c.xor(d0[i], p[i]) for i in range(4)]
    # GF(16) inversion from its algebraic normal form.
    anf = []
    for bit in range(4):
        tt = [(ginv4(v) >> bit) & 1 for v in range(16)]
        for i in range(4):
            for v in range(16):
                if v >> i & 1:
                    tt[v] ^= tt[v ^ (1 << i)]
        anf.append([m for m in range(16) if tt[m]])
    mono = {}
    for i in range(4):
        mono[1 << i] = delta[i]
    for m in sorted({m for a in anf for m in a}, key=lambda m: bin(m).count("1")):
        if m in mono:
            continue
        low = m & -m
        rest = m ^ low
        if rest not in mono:
            low2 = rest & -rest
            mono[rest] = c.and_(mono[rest ^ low2], mono[low2])
        mono[m] = c.and_(mono[rest], mono[low])
    assert all(0 not in a for a in anf)
    d = [c.xor_all([mono[m] for m in anf[i]]) for i in range(4)]
    s = [c.xor(a0[i], a1[i]) for i in range(4)]
    v = mul4(s, d) + mul4(a1, d)
    out = c.linear(rows_of(m_out), v)
    out = [c.not_(out[i]) if (c_out >> i) & 1 else out[i] for i in range(8)]
    return c, out


def evaluate(c, out, xv):
    env = {"x[%d]" % j: (xv >> j) & 1 for j in range(8)}
    for line in c.lines:
        name, expr = line.split("const W ")[1].rstrip(";").split(" = ")
        toks = expr.split()
        if len(toks) == 1:
            val = 1 ^ env[toks[0][1:]]
        elif toks[1] == "^":
            val = env[toks[0]] ^ env[toks[2]]
        else:
            val = env[toks[0]] & env[toks[2]]
        env[name] = val
    return sum(env[o] << i for i, o in enumerate(out))


def main():
    best = None
    for lam in range(1, 16):
        if any(gmul4(t, t) ^ t == lam for t in range(16)):
            continue  # y^2 + y + lam must be irreducible
        for beta in range(256):
            # beta must be a root of the SM4 field polynomial
            val = 0
            pw = 1
            for i in range(9):
                if (POLY >> i) & 1:
                    val ^= pw
                pw = tmul(pw, beta, lam)
            if val != 0:
                continue
            c, out = build(lam, beta)
            if best is None or c.gates < best[0]:
                best = (c.gates, lam, beta)
    gates, lam, beta = best
    c, out = build(lam, beta)
    for xv in range(256):
        assert evaluate(c, out, xv) == SBOX[xv], hex(xv)
    w = sys.stdout.write
    w("// Generated by components/crypto/tools/gen_sm4_sbox_circuit.py; do not edit.\n")
    w("// SM4 S-box as a Boolean circuit of %d gates (tower field GF((2^4)^2),\n" % gates)
    w("// y^2 + y + 0x%x, isomorphism fixed by the root 0x%02x). x[j] holds bit j\n" % (lam, beta))
    w("// of many independent inputs; the outputs replace them.\n")
    w("template <class W>\ninline void sm4_sbox_circuit(W x[8]) {\n")
    for line in c.lines:
        w(line + "\n")
    for i, o in enumerate(out):
        w("  x[%d] = %s;\n" % (i, o))
    w("}\n")


if __name__ == "__main__":
    main()
