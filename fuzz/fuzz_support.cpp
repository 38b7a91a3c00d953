#include "fuzz/fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>
#include <zlib.h>

#include "base/byte_buffer.h"

namespace varnoq::fuzz {

namespace {

constexpr uint8_t kCategoryVirus = 45;
constexpr uint8_t kPlatformMSWord = 14;

sigfile::Definition definition(uint8_t group, std::string nameText) {
    sigfile::Definition d;
    d.category = kCategoryVirus;
    d.platform = kPlatformMSWord;
    d.nameText = std::move(nameText);
    d.group = group;
    return d;
}

SubSignature pattern(std::string_view bytes, uint32_t offset, uint16_t slack) {
    return sigfile::subSignatureFor(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), offset, slack);
}

}  // namespace

sigfile::Images patternDatabase() {
    std::vector<sigfile::Definition> all;
    for (uint8_t g = 0; g < limits::kSignatureGroups; ++g) {
        const std::string tag = "Fz" + std::to_string(g);
        // A four-byte pattern anywhere in the first 64 KiB.
        sigfile::Definition any = definition(g, tag + ".Any");
        const char four[4] = {'V', 'Q', static_cast<char>('0' + g), '!'};
        any.subs[0] = pattern(std::string_view(four, 4), 0, 0xFFFF);
        all.push_back(any);
        // Three sub-signatures at fixed offsets with a little slack.
        sigfile::Definition three = definition(g, tag + ".Three");
        three.subs[0] = pattern("VQa1", 0, 4);
        three.subs[1] = pattern("VQb2", 16, 4);
        three.subs[2] = pattern("VQc3", 64, 8);
        all.push_back(three);
        // A two-byte pattern: the anchor still spans four bytes.
        sigfile::Definition shortPattern = definition(g, tag + ".Short");
        SubSignature s;
        s.offset = 32;
        s.slack = 32;
        s.length = 2;
        const uint8_t anchor[4] = {'V', 'Q', 's', 0};
        s.anchor = le32(anchor);
        s.crc = static_cast<uint32_t>(crc32(0, anchor, 2));
        shortPattern.subs[0] = s;
        all.push_back(shortPattern);
        // A long pattern far into the span: a wide window near its end.
        sigfile::Definition far = definition(g, tag + ".Far");
        far.subs[0] = pattern("VQ-far-pattern-VQ", 60000, 0xFFFF);
        all.push_back(far);
    }
    // Common spans: a run of zero bytes in a module stream, the usual start
    // of a VBA source, a zero run in a PowerPoint storage.
    sigfile::Definition zeros = definition(4, "Fz.ZeroRun");
    zeros.subs[0] = pattern(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0, 0xFFFF);
    all.push_back(zeros);
    sigfile::Definition vbName = definition(6, "Fz.VbName");
    vbName.subs[0] = pattern("Attribute VB_Name = \"", 0, 0);
    vbName.subs[1] = pattern("Sub ", 0, 0xFFFF);
    all.push_back(vbName);
    sigfile::Definition pptZeros = definition(2, "Fz.PptZeros");
    pptZeros.subs[0] = pattern(std::string_view("\0\0\0\0\0\0\0\0", 8), 512, 0xFFFF);
    all.push_back(pptZeros);
    sigfile::Images images;
    if (!sigfile::encodeDatabase(all, sigfile::Keys{}, images)) std::abort();
    return images;
}

sigfile::Images matchEverythingDatabase() {
    std::vector<sigfile::Definition> all;
    for (uint8_t g = 0; g < limits::kSignatureGroups; ++g) {
        sigfile::Definition d = definition(g, "FzAll" + std::to_string(g));
        d.subs[0] = SubSignature{};  // length 0: matches every non-empty span
        all.push_back(d);
    }
    sigfile::Images images;
    if (!sigfile::encodeDatabase(all, sigfile::Keys{}, images)) std::abort();
    return images;
}

void loadOrDie(Engine &engine, const sigfile::Images &images) {
    if (loadFromMemory(engine, images.index.data(), images.index.size(), images.signatures.data(),
                       images.signatures.size()) != ENGINE_OK ||
        !engine.isLoaded()) {
        std::fprintf(stderr, "fuzz: the signature database did not load\n");
        std::abort();
    }
}

namespace {

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/varnoq-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (::mkdtemp(buffer.data()) == nullptr) {
            std::perror("fuzz: mkdtemp");
            std::abort();
        }
        path = buffer.data();
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::filesystem::path &scratchFolder() {
    static Scratch scratch;
    return scratch.path;
}

int64_t fileSize(const std::filesystem::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace varnoq::fuzz
