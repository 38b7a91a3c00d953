// The signature loader over two file images taken from the input: a
// 32-bit little-endian length n, then n bytes of index file, then the
// signature file. A database that loads is then matched against the input.
#include <algorithm>

#include "engine/signatures/signature_database.h"
#include "engine/signatures/signature_match.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t n = 0;
    if (!loadLe32(data, size, 0, n)) return 0;
    const size_t rest = size - 4;
    const size_t indexSize = std::min<size_t>(n, rest);
    const uint8_t *index = data + 4;
    const uint8_t *signatures = index + indexSize;
    const size_t signaturesSize = rest - indexSize;
    SignatureDatabase db;
    int32_t status = 0;
    try {
        status = db.loadImages(index, indexSize, signatures, signaturesSize);
    } catch (...) {
        fuzz::fail("the loader let an exception escape", __FILE__, __LINE__);
    }
    FUZZ_CHECK(status == ENGINE_OK || status == ENGINE_E_DB_HEADER || status == ENGINE_E_FAILED ||
               status == ENGINE_E_EXCEPTION);
    if (!db.isLoaded()) return 0;
    FUZZ_CHECK(status == ENGINE_OK);
    char name[64] = {};
    for (uint32_t g = 0; g < limits::kSignatureGroups; ++g) {
        for (const SignatureEntry &e : db.group(g)) FUZZ_CHECK(e.group == g);
        ScanContext context;
        context.nameOut = name;
        if (matchSignatures(data, static_cast<uint32_t>(size), &db.group(g), context) == 1) {
            FUZZ_CHECK(context.detected == 1);
            FUZZ_CHECK(std::find(std::begin(name), std::end(name), 0) != std::end(name));
        }
    }
    FUZZ_CHECK(db.unload() == ENGINE_OK);
    return 0;
}
