// Cost of one password against an agile-encrypted package: the key
// derivation (spin count rounds of the hash) and the verifier check, as the
// engine pays it for every password it tries.
#include <benchmark/benchmark.h>

#include "formats/encryption/office_encryption.h"
#include "engine/decryption/office_decryption.h"

namespace {

varnoq::EncryptionHeader agileHeader(uint32_t spinCount, const char *hash) {
    varnoq::EncryptionHeader h;
    h.scheme = varnoq::CipherScheme::Ecma376Agile;
    varnoq::AgileHeader &a = h.agile;
    a.spinCount = spinCount;
    a.hashAlgorithm = a.passwordHashAlgorithm = hash;
    a.cipherAlgorithm = a.passwordCipherAlgorithm = "AES";
    a.cipherChaining = a.passwordCipherChaining = "ChainingModeCBC";
    a.keyBits = a.passwordKeyBits = 256;
    a.blockSize = a.passwordBlockSize = 16;
    a.keyDataSalt = a.passwordSalt = std::vector<uint8_t>(16, 7);
    a.encryptedVerifierHashInput = std::vector<uint8_t>(16, 1);
    a.encryptedVerifierHashValue = std::vector<uint8_t>(64, 2);
    a.encryptedKeyValue = std::vector<uint8_t>(32, 3);
    return h;
}

// A wrong password: the whole derivation runs, the verifier refuses it.
void BM_AgileKeyDerivation(benchmark::State &state, const char *hash) {
    const varnoq::EncryptionHeader h = agileHeader(static_cast<uint32_t>(state.range(0)), hash);
    for (auto _ : state) benchmark::DoNotOptimize(varnoq::crypto::PackageKey::open(h, u"not the password", {}));
}
BENCHMARK_CAPTURE(BM_AgileKeyDerivation, SHA512, "SHA512")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AgileKeyDerivation, SHA1, "SHA1")->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
