# Prints the known answers of crypto_test.cc with the reference Python
# libraries: /usr/bin/python3 tests/wormhole/make_vectors.py
from spake2 import SPAKE2_Symmetric
from wormhole._key import derive_phase_key
def fixed(b):
    def f(n):
        assert n == len(b)
        return b
    return f
ea = bytes(range(64)); eb = bytes(range(64, 128))
for pw in [b"4-purple-sausages", b"7-aardvark-zulu"]:
    a = SPAKE2_Symmetric(pw, idSymmetric=b"ko.sync.v1", entropy_f=fixed(ea))
    b = SPAKE2_Symmetric(pw, idSymmetric=b"ko.sync.v1", entropy_f=fixed(eb))
    ma = a.start(); mb = b.start()
    ka = a.finish(mb); kb = b.finish(ma)
    assert ka == kb
    print(pw, ma.hex(), mb.hex(), ka.hex())
print(derive_phase_key(bytes([1]*32), "abcdef0123", "version").hex())
print(derive_phase_key(bytes([1]*32), "abcdef0123", "0").hex())
