// Parser and writer of the signature source format.
#include "tools/sigtool/sigsource.h"

#include <algorithm>
#include <cstdio>

#include "engine/signatures/signature_database.h"

namespace varnoq::sigtool {

namespace {

constexpr std::string_view kGroupNames[] = {
    "Dormant",         "WordTextWindow",   "PowerPointStorage", "WordMacro", "VbaModuleStream",
    "BookModuleStream", "VbaModuleSource", "MacroHeuristic",    "MacroSheet",
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal or 0x-prefixed hex, at most max.
std::optional<uint64_t> parseNumber(std::string_view s, uint64_t max) {
    if (s.empty()) return std::nullopt;
    uint64_t base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0 || static_cast<uint64_t>(d) >= base) return std::nullopt;
        if (v > (max - static_cast<uint64_t>(d)) / base) return std::nullopt;
        v = v * base + static_cast<uint64_t>(d);
    }
    return v;
}

struct Token {
    std::string text;  // decoded bytes for quoted text
    bool quoted = false;
};

// Splits one line into words and quoted texts; '#' outside quotes starts a
// comment. False with a message on a malformed quote.
bool tokenize(std::string_view line, std::vector<Token> &tokens, std::string &error) {
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            Token t;
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char q = line[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                if (q != '\\') {
                    t.text.push_back(q);
                    continue;
                }
                if (i >= line.size()) break;
                const char e = line[i++];
                switch (e) {
                case '\\': t.text.push_back('\\'); break;
                case '"': t.text.push_back('"'); break;
                case 'n': t.text.push_back('\n'); break;
                case 'r': t.text.push_back('\r'); break;
                case 't': t.text.push_back('\t'); break;
                case '0': t.text.push_back('\0'); break;
                case 'x': {
                    const int hi = i < line.size() ? hexDigit(line[i]) : -1;
                    const int lo = i + 1 < line.size() ? hexDigit(line[i + 1]) : -1;
                    if (hi < 0 || lo < 0) {
                        error = "\\x needs two hex digits";
                        return false;
                    }
                    t.text.push_back(static_cast<char>(hi * 16 + lo));
                    i += 2;
                    break;
                }
                default: error = std::string("unknown escape \\") + e; return false;
                }
            }
            if (!closed) {
                error = "quoted text is not closed";
                return false;
            }
            tokens.push_back(std::move(t));
        } else {
            Token t;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#' && line[i] != '"')
                t.text.push_back(line[i++]);
            tokens.push_back(std::move(t));
        }
    }
    return true;
}

std::optional<uint8_t> prefixCode(std::span<const NamePrefix> table, std::string_view part) {
    if (part.size() >= 3 && part.front() == '<' && part.back() == '>') {
        const auto v = parseNumber(part.substr(1, part.size() - 2), 255);
        if (!v) return std::nullopt;
        return static_cast<uint8_t>(*v);
    }
    for (const NamePrefix &row : table) {
        if (row.code == kPrefixEndMarker) break;
        if (!row.text.empty() && row.text.substr(0, row.text.size() - 1) == part) return row.code;
    }
    return std::nullopt;
}

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

void appendHexByte(std::string &out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
}

// Quoted text with escapes for '"', '\' and every byte outside printable ASCII.
std::string quote(std::string_view bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (printable(c)) {
            out.push_back(ch);
        } else {
            out += "\\x";
            appendHexByte(out, c);
        }
    }
    out.push_back('"');
    return out;
}

// Printable runs of four or more bytes as quoted text, the rest as hex.
std::string formatPattern(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t j = i;
        while (j < bytes.size() && printable(static_cast<unsigned char>(bytes[j]))) ++j;
        if (j - i >= 4 || (j == bytes.size() && i == 0)) {
            if (!out.empty()) out.push_back(' ');
            out += quote(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        // A hex token up to the next printable run long enough to quote.
        std::string hex;
        while (i < bytes.size()) {
            std::size_t k = i;
            while (k < bytes.size() && printable(static_cast<unsigned char>(bytes[k]))) ++k;
            if (k - i >= 4) break;
            for (; i < k; ++i) appendHexByte(hex, static_cast<unsigned char>(bytes[i]));
            if (i < bytes.size()) appendHexByte(hex, static_cast<unsigned char>(bytes[i++]));
        }
        if (!out.empty()) out.push_back(' ');
        out += hex;
    }
    return out;
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

bool isZero(const SubSignature &s) {
    return s.offset == 0 && s.anchor == 0 && s.slack == 0 && s.length == 0 && s.crc == 0;
}

// Groups a probe matches: an entry there without a sub-signature would
// match every span.
bool matchedGroup(uint8_t group) { return group >= 1 && group <= 8 && group != 7; }

class Parser {
public:
    Parser(const std::string &file, std::vector<SourceEntry> &entries, std::vector<SourceError> &errors)
        : file_(file), entries_(entries), errors_(errors) {}

    void line(int number, std::string_view text) {
        line_ = number;
        std::vector<Token> tokens;
        std::string message;
        if (!tokenize(text, tokens, message)) {
            fail(message);
            return;
        }
        if (tokens.empty()) return;
        if (tokens[0].quoted) {
            fail("a line begins with a keyword, not with quoted text");
            return;
        }
        const std::string &keyword = tokens[0].text;
        if (keyword == "signature") {
            signature(tokens);
        } else if (!open_) {
            fail("'" + keyword + "' outside an entry (an entry begins with 'signature')");
        } else if (keyword == "group") {
            group(tokens);
        } else if (keyword == "attributes") {
            attributes(tokens);
        } else if (keyword == "sub") {
            sub(tokens);
        } else if (keyword == "end") {
            if (tokens.size() != 1) fail("'end' takes nothing after it");
            finish();
        } else {
            fail("unknown keyword '" + keyword + "' (signature, group, attributes, sub, end)");
        }
    }

    void endOfFile() {
        if (!open_) return;
        line_ = entry_.line;
        fail("entry has no 'end'");
        open_ = false;
    }

private:
    void fail(const std::string &message) {
        errors_.push_back({file_, line_, message});
        entryFailed_ = true;
    }

    void signature(const std::vector<Token> &tokens) {
        if (open_) {
            fail("'signature' before the 'end' of the entry begun at line " + std::to_string(entry_.line));
            open_ = false;
        }
        entry_ = SourceEntry{};
        entry_.file = file_;
        entry_.line = line_;
        open_ = true;
        entryFailed_ = false;
        haveGroup_ = haveAttributes_ = false;
        if (tokens.size() != 2) {
            fail("'signature' takes one name, e.g. signature Virus.MSWord.Example");
            return;
        }
        std::string error;
        const auto name = parseVirusName(tokens[1].text, error);
        if (!name) {
            fail(error);
            return;
        }
        entry_.definition.category = name->category;
        entry_.definition.platform = name->platform;
        entry_.definition.nameText = name->text;
    }

    void group(const std::vector<Token> &tokens) {
        if (haveGroup_) fail("second 'group' line in this entry");
        haveGroup_ = true;
        if (tokens.size() != 2 || tokens[1].quoted) {
            fail("'group' takes one group name or number");
            return;
        }
        const std::string &g = tokens[1].text;
        for (std::size_t i = 0; i < std::size(kGroupNames); ++i) {
            if (equalsIgnoringCase(g, kGroupNames[i])) {
                entry_.definition.group = static_cast<uint8_t>(i);
                return;
            }
        }
        const auto v = parseNumber(g, 255);
        if (!v) {
            fail("unknown group '" + g +
                 "' (Dormant, WordTextWindow, PowerPointStorage, WordMacro, VbaModuleStream, BookModuleStream, "
                 "VbaModuleSource, MacroHeuristic, MacroSheet, or a number 0-255)");
            return;
        }
        entry_.definition.group = static_cast<uint8_t>(*v);
    }

    void attributes(const std::vector<Token> &tokens) {
        if (haveAttributes_) fail("second 'attributes' line in this entry");
        haveAttributes_ = true;
        if (tokens.size() != 3 || tokens[1].quoted || tokens[2].quoted) {
            fail("'attributes' takes two numbers 0-255");
            return;
        }
        const auto a = parseNumber(tokens[1].text, 255);
        const auto b = parseNumber(tokens[2].text, 255);
        if (!a || !b) {
            fail("attribute out of range (0-255)");
            return;
        }
        entry_.definition.attributeA = static_cast<uint8_t>(*a);
        entry_.definition.attributeB = static_cast<uint8_t>(*b);
    }

    void sub(const std::vector<Token> &tokens) {
        if (entry_.subCount >= 3) {
            fail("more than three sub-signatures");
            return;
        }
        std::optional<uint64_t> offset, slack, length, anchor, crc;
        std::string pattern;
        bool havePattern = false;
        bool ok = true;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            const Token &t = tokens[i];
            if (t.quoted) {
                pattern += t.text;
                havePattern = true;
                continue;
            }
            const auto eq = t.text.find('=');
            if (eq == std::string::npos) {
                if (t.text.size() % 2 != 0 || !std::all_of(t.text.begin(), t.text.end(),
                                                           [](char c) { return hexDigit(c) >= 0; })) {
                    fail("bad pattern '" + t.text + "' (hex bytes such as 0D0A, or quoted text)");
                    ok = false;
                    continue;
                }
                for (std::size_t k = 0; k < t.text.size(); k += 2)
                    pattern.push_back(static_cast<char>(hexDigit(t.text[k]) * 16 + hexDigit(t.text[k + 1])));
                havePattern = true;
                continue;
            }
            const std::string key = t.text.substr(0, eq);
            const std::string value = t.text.substr(eq + 1);
            struct Field {
                const char *name;
                std::optional<uint64_t> *slot;
                uint64_t max;
                const char *range;
            };
            const Field fields[] = {
                {"offset", &offset, 0xFFFFFFFFu, "0-4294967295 (32-bit)"},
                {"slack", &slack, 0xFFFF, "0-65535 (16-bit)"},
                {"length", &length, 0xFFFF, "0-65535 (16-bit)"},
                {"anchor", &anchor, 0xFFFFFFFFu, "0-0xFFFFFFFF (32-bit)"},
                {"crc", &crc, 0xFFFFFFFFu, "0-0xFFFFFFFF (32-bit)"},
            };
            const Field *field = nullptr;
            for (const Field &f : fields)
                if (key == f.name) field = &f;
            if (field == nullptr) {
                fail("unknown field '" + key + "' (offset, slack, length, anchor, crc)");
                ok = false;
                continue;
            }
            if (field->slot->has_value()) {
                fail(std::string("field '") + field->name + "' given twice");
                ok = false;
                continue;
            }
            const auto v = parseNumber(value, field->max);
            if (!v) {
                fail(std::string(field->name) + " '" + value + "' out of range: " + field->range);
                ok = false;
                continue;
            }
            *field->slot = v;
        }
        const bool raw = length || anchor || crc;
        if (raw && havePattern) {
            fail("a sub-signature has either pattern bytes or length, anchor and crc, not both");
            ok = false;
        } else if (!raw && !havePattern && ok) {
            fail("sub-signature without pattern bytes (or length, anchor and crc)");
            ok = false;
        } else if (havePattern && pattern.size() < 4) {
            fail("pattern of " + std::to_string(pattern.size()) +
                 " bytes is shorter than needed: the anchor needs at least 4");
            ok = false;
        } else if (havePattern && pattern.size() > 0xFFFF) {
            fail("pattern of " + std::to_string(pattern.size()) + " bytes: at most 65535 (16-bit length)");
            ok = false;
        }
        const int index = entry_.subCount++;
        if (!ok) return;
        const auto off = static_cast<uint32_t>(offset.value_or(0));
        const auto sl = static_cast<uint16_t>(slack.value_or(0));
        SubSignature &s = entry_.definition.subs[static_cast<std::size_t>(index)];
        if (havePattern) {
            s = sigfile::subSignatureFor(reinterpret_cast<const uint8_t *>(pattern.data()), pattern.size(), off, sl);
            entry_.patterns[static_cast<std::size_t>(index)] = pattern;
        } else {
            s.offset = off;
            s.slack = sl;
            s.length = static_cast<uint16_t>(length.value_or(0));
            s.anchor = static_cast<uint32_t>(anchor.value_or(0));
            s.crc = static_cast<uint32_t>(crc.value_or(0));
        }
    }

    void finish() {
        open_ = false;
        if (!haveGroup_) fail("entry has no 'group' line");
        if (haveGroup_ && entry_.subCount == 0 && matchedGroup(entry_.definition.group))
            fail("entry of a matched group without sub-signature would match every span; write "
                 "'sub offset=0 slack=0 length=0' if that is meant");
        if (!entryFailed_) entries_.push_back(entry_);
    }

    const std::string &file_;
    std::vector<SourceEntry> &entries_;
    std::vector<SourceError> &errors_;
    int line_ = 0;
    bool open_ = false;
    bool entryFailed_ = false;
    bool haveGroup_ = false;
    bool haveAttributes_ = false;
    SourceEntry entry_;
};

}  // namespace

std::string SourceError::format() const { return file + ":" + std::to_string(line) + ": error: " + message; }

void parseSource(std::string_view text, const std::string &fileName, std::vector<SourceEntry> &entries,
                 std::vector<SourceError> &errors) {
    Parser parser(fileName, entries, errors);
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        parser.line(++number, line);
        start = end + 1;
    }
    parser.endOfFile();
}

std::optional<ParsedName> parseVirusName(std::string_view name, std::string &error) {
    const auto first = name.find('.');
    const auto second = first == std::string_view::npos ? first : name.find('.', first + 1);
    if (second == std::string_view::npos) {
        error = "name '" + std::string(name) +
                "' needs the form Category.Platform.Text (e.g. Virus.MSWord.Example; <N> for a bare code)";
        return std::nullopt;
    }
    const std::string_view category = name.substr(0, first);
    const std::string_view platform = name.substr(first + 1, second - first - 1);
    ParsedName out;
    const auto c = prefixCode(categoryPrefixes(), category);
    if (!c) {
        error = "unknown category prefix '" + std::string(category) + "' in name '" + std::string(name) +
                "' (a row of the category table such as Virus or Worm, or <N>)";
        return std::nullopt;
    }
    const auto p = prefixCode(platformPrefixes(), platform);
    if (!p) {
        error = "unknown platform prefix '" + std::string(platform) + "' in name '" + std::string(name) +
                "' (a row of the platform table such as MSWord or MSExcel, or <N>)";
        return std::nullopt;
    }
    out.category = *c;
    out.platform = *p;
    out.text = std::string(name.substr(second + 1));
    if (out.text.size() > limits::kNameTextSize) {
        error = "name text '" + out.text + "' is " + std::to_string(out.text.size()) +
                " characters; at most 20 fit the index record";
        return std::nullopt;
    }
    if (out.text.find('\0') != std::string::npos) {
        error = "name text holds a zero byte";
        return std::nullopt;
    }
    return out;
}

std::string formatVirusName(uint8_t category, uint8_t platform, std::string_view text) {
    std::string name;
    const std::string_view c = prefixText(categoryPrefixes(), category);
    name += c.empty() ? "<" + std::to_string(category) + ">." : std::string(c);
    const std::string_view p = prefixText(platformPrefixes(), platform);
    name += p.empty() ? "<" + std::to_string(platform) + ">." : std::string(p);
    name += text;
    return name;
}

std::string_view groupName(uint8_t group) { return group < std::size(kGroupNames) ? kGroupNames[group] : ""; }

int subCountFor(const sigfile::Definition &d) {
    int count = 0;
    for (int i = 0; i < 3; ++i)
        if (!isZero(d.subs[static_cast<std::size_t>(i)])) count = i + 1;
    if (count == 0 && matchedGroup(d.group)) count = 1;
    return count;
}

SourceEntry entryFromDefinition(const sigfile::Definition &d) {
    SourceEntry e;
    e.definition = d;
    e.subCount = subCountFor(d);
    return e;
}

std::string formatEntry(const SourceEntry &entry, std::optional<uint32_t> identifier) {
    const sigfile::Definition &d = entry.definition;
    std::string out;
    if (identifier)
        out += "# id " + std::to_string(*identifier) + " (virusId " + hex32(varnoq::kVirusIdBase + *identifier) + ")\n";
    const std::string name = formatVirusName(d.category, d.platform, d.nameText);
    bool plain = true;
    for (char ch : name)
        if (!printable(static_cast<unsigned char>(ch)) || ch == ' ' || ch == '"' || ch == '#' || ch == '\\')
            plain = false;
    out += "signature " + (plain ? name : quote(name)) + "\n";
    const std::string_view g = groupName(d.group);
    out += "    group " + (g.empty() ? std::to_string(d.group) : std::string(g)) + "\n";
    if (d.attributeA != 0 || d.attributeB != 0)
        out += "    attributes " + std::to_string(d.attributeA) + " " + std::to_string(d.attributeB) + "\n";
    for (int i = 0; i < entry.subCount && i < 3; ++i) {
        const SubSignature &s = d.subs[static_cast<std::size_t>(i)];
        const auto &pattern = entry.patterns[static_cast<std::size_t>(i)];
        out += "    sub offset=" + std::to_string(s.offset) + " slack=" + std::to_string(s.slack);
        if (pattern) {
            out += " " + formatPattern(*pattern) + "\n";
            continue;
        }
        out += " length=" + std::to_string(s.length) + " anchor=" + hex32(s.anchor) + " crc=" + hex32(s.crc);
        std::string anchorText;
        for (int k = 0; k < 4; ++k) anchorText.push_back(static_cast<char>((s.anchor >> (8 * k)) & 0xFF));
        if (s.length >= 4 && std::all_of(anchorText.begin(), anchorText.end(),
                                         [](char ch) { return printable(static_cast<unsigned char>(ch)); }))
            out += "  # begins " + quote(anchorText);
        out += "\n";
    }
    out += "end\n";
    return out;
}

}  // namespace varnoq::sigtool
