#!/usr/bin/env python3
"""Known answers of the remote login, computed once with plain integers and
hashlib; tests/remote/login_vectors.hpp holds the printed numbers.

The inputs are those the tests fix through the relay client's random seam:
the salt (10 bytes, the first one zero), the server's b (128 bytes), and the
test browser's a (32 bytes), for the account alice / "correct horse".
Also prints counter blocks of the keystream (128-bit little-endian sums)."""
import hashlib

N = int(
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E860726187" "75FF3C0B9EA2314C9C256576D674DF7496EA81D3"
    "383B4813D692C6E0E0D5D8E250B98BE48E495C1D" "6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D49"
    "82559B297BCF1885C529F566660E57EC68EDBC3C" "05726CC02FD4CBF4976EAA9AFD5138FE8376435B"
    "9FC61D2FC0EB06E3", 16)
g, k = 2, 3
user, password = b"alice", b"correct horse"
salt_raw = bytes([0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99])
b_raw = bytes((i * 37 + 11) & 0xFF for i in range(128))
a_raw = bytes((i * 53 + 7) & 0xFF for i in range(32))


def H(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def pad(n):
    return n.to_bytes(160, "big")


def num(bs):
    return int.from_bytes(bs, "big")


s = num(salt_raw)
salt = s.to_bytes((s.bit_length() + 7) // 8, "big")  # without leading zeros
x = num(H(salt, H(user, b":", password)))
v = pow(g, x, N)
b = num(b_raw) % N
B = (pow(g, b, N) + k * v) % N
a = num(a_raw)
A = pow(g, a, N)
u = num(H(pad(A), pad(B)))
S = pow(A * pow(v, u, N), b, N)
assert S == pow((B - k * v) % N, a + u * x, N)
K = H(pad(S))
hx = bytes(p ^ q for p, q in zip(H(pad(N)), H(bytes([g]))))
M = H(hx, H(user), salt, pad(A), pad(B), K)
HAMK = H(pad(A), M, K)

print("salt", s)
print("A", A)
print("B", B)
print("K", K.hex())
print("M", num(M))
print("HAMK", num(HAMK))

base = bytes(K[16:20]) * 4
for offset in (0, 5, 6):
    print("counter", offset, ((num(base[::-1]) + offset) % 2**128).to_bytes(16, "little").hex())
carry_base = bytes([0xFF] * 9 + [0x12] * 7)
for offset in (1, 2**64 - 1):
    print("carry", offset, ((int.from_bytes(carry_base, "little") + offset) % 2**128).to_bytes(16, "little").hex())
top = bytes([0xFF] * 16)
print("wrap", 3, ((int.from_bytes(top, "little") + 3) % 2**128).to_bytes(16, "little").hex())

# A proof whose first byte is zero: the smallest step from a that gives one.
for step in range(1, 100000):
    a2 = a + step
    A2 = pow(g, a2, N)
    u2 = num(H(pad(A2), pad(B)))
    K2 = H(pad(pow(A2 * pow(v, u2, N), b, N)))
    M2 = H(hx, H(user), salt, pad(A2), pad(B), K2)
    if M2[0] == 0:
        print("zero-led a", a2.to_bytes(32, "big").hex(), "M", num(M2), "HAMK", num(H(pad(A2), M2, K2)))
        break
