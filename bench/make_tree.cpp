// varnoq-bench-tree DIR [--files N] [--seed S]
//
// Writes the synthetic tree of the whole-process benchmarks: N small files
// (default 100,000) of mixed kinds in folders of 100, the way a user's disk
// looks to a scanner. About 55 % text (prose, CSV, HTML, C, logs), 44 %
// images (valid PNGs, JPEG- and GIF-framed data) and 1 % Office documents
// (Word, Excel and PowerPoint with clean VBA projects, built with the
// test-support builders; none carries a test-virus string). The contents
// follow from the seed, so two runs with the same arguments write the same
// tree. DIR.stamp (beside the tree, so that no scanner sees it) records the
// arguments once the tree is whole; with a matching stamp the tree is left
// as it is.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "testing/test_documents.h"

namespace {

namespace fs = std::filesystem;

// Fills the tree one numbered file at a time, with every choice of kind, size and content drawn
// from a single Generator. main first compares the stamp with the text stampText makes from the
// arguments and stops if they agree. Otherwise it deletes the stamp, then the old tree, writes the
// files, and writes the stamp last, so a stamp is found only beside a tree that was finished. This
// number is part of the stamp: raise it when the generated contents change, and existing trees are
// built again.
constexpr int kStampVersion = 1;

// All methods draw from the same engine, so the sequence of draws is part of the result: one draw
// more or less in any method changes every file that follows for the same seed.
class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    // Both ends are included, and lo must not exceed hi.
    uint32_t uniform(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }
    // Sizes of real files are spread over orders of magnitude.
    uint32_t logUniform(uint32_t lo, uint32_t hi) {
        // Draws evenly between the logarithms, so each doubling is equally likely: for 512 to
        // 16,384, half of the sizes lie below about 2,896. lo must be above 0.
        const double x = std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng_);
        return static_cast<uint32_t>(std::exp(x));
    }

    std::string_view word() {
        static constexpr std::array<std::string_view, 48> kWords = {
            "the",    "of",      "and",     "report", "quarterly", "meeting", "budget",  "invoice",
            "client", "project", "status",  "draft",  "review",    "account", "total",   "order",
            "Dim",    "As",      "String",  "Sub",    "End",       "If",      "Then",    "Next",
            "value",  "table",   "sheet",   "figure", "summary",   "data",    "results", "page",
            "north",  "south",   "revenue", "cost",   "margin",    "forecast", "team",   "plan",
            "call",   "note",    "item",    "list",   "section",   "chapter", "index",   "date"};
        // The upper bound of uniform() is itself a possible result, hence the - 1.
        return kWords[uniform(0, kWords.size() - 1)];
    }

    std::string prose(uint32_t size) {
        std::string s;
        // The loop can pass `size` by at most 10 bytes, the longest word being 9 letters and the
        // longest separator 2, so the text never has to be reallocated.
        s.reserve(size + 16);
        uint32_t sentence = 0;
        while (s.size() < size) {
            s += word();
            s += (++sentence % 12 == 0) ? ".\n" : " ";
        }
        // Cuts to the exact size, if need be in the middle of a word.
        s.resize(size);
        return s;
    }

    std::string csv(uint32_t size) {
        std::string s = "date,account,item,quantity,amount\n";
        while (s.size() < size) {
            s += "2024-" + std::to_string(uniform(1, 12)) + "-" + std::to_string(uniform(1, 28)) + ",";
            s += std::to_string(uniform(10000, 99999)) + "," + std::string(word()) + ",";
            s += std::to_string(uniform(1, 500)) + "," + std::to_string(uniform(1, 99999)) + ".";
            s += std::to_string(uniform(10, 99)) + "\n";
        }
        s.resize(size);
        return s;
    }

    std::string html(uint32_t size) {
        std::string s = "<!DOCTYPE html>\n<html><head><title>" + prose(30) + "</title></head>\n<body>\n";
        while (s.size() + 20 < size) s += "<p>" + prose(uniform(40, 400)) + "</p>\n";
        s += "</body></html>\n";
        // Cuts off what the last paragraph ran over, closing tags included. If the text ends up to
        // 5 bytes short, resize fills it with zero bytes.
        s.resize(std::max<std::size_t>(size, 16));
        return s;
    }

    std::string source(uint32_t size) {
        std::string s = "#include <stdio.h>\n\n";
        while (s.size() < size) {
            s += "static int " + std::string(word()) + "_" + std::to_string(uniform(0, 999)) + "(int x) {\n";
            s += "    return x * " + std::to_string(uniform(2, 99)) + " + " + std::to_string(uniform(0, 9)) + ";\n}\n\n";
        }
        s.resize(size);
        return s;
    }

    std::string log(uint32_t size) {
        std::string s;
        while (s.size() < size) {
            // The ranges start at 10 so that each field has two digits without padding.
            s += "2024-05-" + std::to_string(uniform(10, 28)) + "T" + std::to_string(uniform(10, 23)) + ":" +
                 std::to_string(uniform(10, 59)) + ":" + std::to_string(uniform(10, 59)) + " INFO " + prose(60) + "\n";
        }
        s.resize(size);
        return s;
    }

    void randomBytes(std::vector<uint8_t> &out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng_()));
    }

    // A valid PNG (ISO/IEC 15948): IHDR, one IDAT, IEND, truecolour
    // rows of a noisy gradient, deflated by zlib.
    std::vector<uint8_t> png(uint32_t targetSize) {
        // Raw data of side x (3 x side + 1) bytes is about one and a half times the target, as
        // deflate will shrink it: a target of 8,192 gives side 64 and 12,352 raw bytes. The final
        // size only comes near the target.
        const uint32_t side = std::max<uint32_t>(8, static_cast<uint32_t>(std::sqrt(targetSize / 2.0)));
        std::vector<uint8_t> raw;
        raw.reserve(static_cast<std::size_t>(side) * (side * 3 + 1));
        for (uint32_t y = 0; y < side; ++y) {
            raw.push_back(0);  // filter type None
            for (uint32_t x = 0; x < side * 3; ++x)
                raw.push_back(static_cast<uint8_t>(x + y + (rng_() & 0x3F)));
        }
        // The bound is the most that deflate can need, so the buffer is large enough. compress2
        // then overwrites packedSize with the length used, and the buffer is cut to it.
        uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
        std::vector<uint8_t> packed(packedSize);
        compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6);
        packed.resize(packedSize);

        std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        auto chunk = [&](const char *type, const std::vector<uint8_t> &data) {
            const uint32_t n = static_cast<uint32_t>(data.size());
            for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
            const std::size_t typeAt = out.size();
            out.insert(out.end(), type, type + 4);
            out.insert(out.end(), data.begin(), data.end());
            // The checksum covers the type and the data but not the length before them, which is
            // why typeAt is taken after the length is written.
            const uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(4 + data.size()));
            for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        };
        std::vector<uint8_t> ihdr;
        for (uint32_t v : {side, side})
            for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<uint8_t>(v >> (8 * i)));
        ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, truecolour
        chunk("IHDR", ihdr);
        chunk("IDAT", packed);
        chunk("IEND", {});
        return out;
    }

    // JPEG framing (SOI, APP0 "JFIF", entropy-coded-looking bytes, EOI).
    std::vector<uint8_t> jpeg(uint32_t size) {
        std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
        // The 20 header bytes, size - 22 random ones and the 2-byte end marker add up to `size`.
        // The test keeps the unsigned subtraction from wrapping around for tiny sizes.
        randomBytes(out, size > 24 ? size - 22 : 2);
        out.push_back(0xFF);
        out.push_back(0xD9);
        return out;
    }

    std::vector<uint8_t> gif(uint32_t size) {
        std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a', 0x40, 0x00, 0x40, 0x00, 0xF7, 0, 0};
        // 13 header bytes, size - 14 random ones and the trailer make `size`.
        randomBytes(out, size > 14 ? size - 14 : 1);
        out.push_back(0x3B);
        return out;
    }

    // A clean VBA module: declarations and procedures of ordinary macros.
    std::string vbaSource(uint32_t size) {
        std::string s = "Attribute VB_Name = \"Module1\"\r\nOption Explicit\r\n\r\n";
        while (s.size() < size) {
            s += "Sub Update" + std::string(word()) + std::to_string(uniform(0, 999)) + "()\r\n";
            s += "    Dim total As Double\r\n    Dim i As Integer\r\n";
            s += "    For i = 1 To " + std::to_string(uniform(2, 200)) + "\r\n";
            s += "        total = total + Cells(i, " + std::to_string(uniform(1, 9)) + ").Value\r\n";
            s += "    Next i\r\n    Range(\"B" + std::to_string(uniform(1, 99)) + "\").Value = total\r\n";
            s += "End Sub\r\n\r\n";
        }
        // Not cut to `size`, unlike the other texts: the module ends with a complete End Sub and
        // so comes out somewhat longer.
        return s;
    }

    std::vector<uint8_t> office(uint32_t kind) {
        switch (kind % 3) {
        case 0: return varnoq::test::wordVbaDocument(vbaSource(logUniform(1500, 24000)), prose(40));
        case 1: return varnoq::test::excelVbaWorkbook(vbaSource(logUniform(1500, 24000)), prose(40));
        default: return varnoq::test::powerPointDocument(prose(logUniform(2000, 30000)));
        }
    }

private:
    std::mt19937_64 rng_;
};

void writeBytes(const fs::path &path, const void *data, std::size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
    if (!out) {
        std::fprintf(stderr, "varnoq-bench-tree: cannot write %s\n", path.c_str());
        // Ends the whole run. The stamp is not yet written at that point, so the next run starts
        // the tree afresh.
        std::exit(2);
    }
}

std::string stampText(uint32_t files, uint64_t seed) {
    // Compared as a whole text, so a change of version, file count or seed makes an old stamp
    // invalid.
    return "varnoq-bench-tree " + std::to_string(kStampVersion) + " files=" + std::to_string(files) +
           " seed=" + std::to_string(seed) + "\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: varnoq-bench-tree DIR [--files N] [--seed S]\n");
        return 2;
    }
    const fs::path root = argv[1];
    uint32_t files = 100000;
    uint64_t seed = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--files") files = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (arg == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "varnoq-bench-tree: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    const std::string stamp = stampText(files, seed);
    const fs::path stampPath = root.string() + ".stamp";
    {
        std::ifstream in(stampPath);
        // A missing stamp reads as an empty text, which never matches. The extra parentheses keep
        // the line from being parsed as a function declaration.
        std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (have == stamp) {
            std::printf("%s: up to date\n", root.c_str());
            return 0;
        }
    }
    std::error_code ec;
    // The stamp goes before the tree, so a run broken off from here on cannot leave an old stamp
    // beside a partial tree.
    fs::remove(stampPath, ec);
    // Deletes everything under DIR, whoever put it there.
    fs::remove_all(root, ec);
    fs::create_directories(root);

    Generator g(seed);
    uint32_t counts[3] = {0, 0, 0};
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < files; ++i) {
        char outer[16], inner[16];
        // File 123456 goes to a12/b34/f123456: 10,000 files to each outer folder and 100 to each
        // inner one.
        std::snprintf(outer, sizeof outer, "a%u", i / 10000);
        std::snprintf(inner, sizeof inner, "b%02u", i / 100 % 100);
        const fs::path folder = root / outer / inner;
        // The index rises by one, so each folder is created just once, at its first file.
        if (i % 100 == 0) fs::create_directories(folder);
        char stem[16];
        std::snprintf(stem, sizeof stem, "f%06u", i);
        // Drawn in thousandths: 0 to 9 is Office (1 %), 10 to 449 an image (44 %) and the rest
        // text (55 %).
        const uint32_t pick = g.uniform(0, 999);
        fs::path path;
        std::vector<uint8_t> binary;
        std::string text;
        if (pick < 10) {
            static constexpr const char *kExt[] = {".doc", ".xls", ".ppt"};
            // Taken from the count, not drawn, so that Word, Excel and PowerPoint come in turn.
            // The order of kExt must match the cases in Generator::office.
            const uint32_t kind = counts[2] % 3;
            binary = g.office(kind);
            path = folder / (std::string(stem) + kExt[kind]);
            ++counts[2];
        } else if (pick < 450) {
            const uint32_t size = g.logUniform(512, 16384);
            switch (g.uniform(0, 2)) {
            case 0: binary = g.png(size); path = folder / (std::string(stem) + ".png"); break;
            case 1: binary = g.jpeg(size); path = folder / (std::string(stem) + ".jpg"); break;
            default: binary = g.gif(size); path = folder / (std::string(stem) + ".gif"); break;
            }
            ++counts[1];
        } else {
            const uint32_t size = g.logUniform(100, 8192);
            switch (g.uniform(0, 4)) {
            case 0: text = g.prose(size); path = folder / (std::string(stem) + ".txt"); break;
            case 1: text = g.csv(size); path = folder / (std::string(stem) + ".csv"); break;
            case 2: text = g.html(size); path = folder / (std::string(stem) + ".html"); break;
            case 3: text = g.source(size); path = folder / (std::string(stem) + ".c"); break;
            default: text = g.log(size); path = folder / (std::string(stem) + ".log"); break;
            }
            ++counts[0];
        }
        // Both buffers are new for each file and only one is filled, so an empty `binary` means
        // that the file is text.
        if (!binary.empty()) {
            writeBytes(path, binary.data(), binary.size());
            bytes += binary.size();
        } else {
            writeBytes(path, text.data(), text.size());
            bytes += text.size();
        }
    }
    writeBytes(stampPath, stamp.data(), stamp.size());
    std::printf("%s: %u files (%u text, %u images, %u Office), %.1f MB\n", root.c_str(), files, counts[0],
                counts[1], counts[2], static_cast<double>(bytes) / 1e6);
    return 0;
}
