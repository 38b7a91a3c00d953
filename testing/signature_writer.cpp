/*
 * Collects signature definitions in memory and encodes them into an index image and a signature
 * image. The add overloads and addPattern all end in the one that appends to definitions_, and
 * writeFolder and writeFiles go through images(). Nothing is encoded until then, so errors in a
 * definition appear there and not in add.
 */
#include "testing/signature_writer.h"

#include <fstream>
#include <stdexcept>

namespace varnoq::test {

SubSignature patternSub(std::string_view pattern, uint32_t offset, uint16_t slack) {
    if (pattern.size() < 4) throw std::invalid_argument("a pattern needs at least 4 bytes for its anchor");
    return sigfile::subSignatureFor(reinterpret_cast<const uint8_t *>(pattern.data()), pattern.size(), offset, slack);
}

uint32_t SignatureDatabaseWriter::add(const sigfile::Definition &definition) {
    definitions_.push_back(definition);
    // The class only appends, so an identifier stays valid as more records follow.
    return static_cast<uint32_t>(definitions_.size() - 1);
}

uint32_t SignatureDatabaseWriter::add(SignatureGroup group, std::string_view nameText, const SubSignature &sub,
                                      uint8_t platform, uint8_t category) {
    sigfile::Definition d;
    d.category = category;
    d.platform = platform;
    // A longer name is cut to the limit without an error.
    d.nameText = std::string(nameText.substr(0, limits::kNameTextSize));
    d.group = static_cast<uint8_t>(group);
    d.subs[0] = sub;
    return add(d);
}

uint32_t SignatureDatabaseWriter::addPattern(SignatureGroup group, std::string_view nameText,
                                             std::string_view pattern, uint8_t platform) {
    return add(group, nameText, patternSub(pattern, 0, 0xFFFF), platform);
}

sigfile::Images SignatureDatabaseWriter::images() const {
    sigfile::Images images;
    if (!sigfile::encodeDatabase(definitions_, sigfile::Keys{}, images))
        throw std::runtime_error("the signature definitions cannot be encoded");
    return images;
}

void SignatureDatabaseWriter::writeFolder(const std::filesystem::path &folder) const {
    std::filesystem::create_directories(folder);
    writeFiles(folder / sigfile::kIndexFileName, folder / sigfile::kSignatureFileName);
}

void SignatureDatabaseWriter::writeFiles(const std::filesystem::path &index,
                                         const std::filesystem::path &signatures) const {
    // Encoding comes before either file is opened, so a failure here leaves existing files as they
    // were.
    const sigfile::Images i = images();
    writeFileBytes(index, i.index);
    writeFileBytes(signatures, i.signatures);
}

void writeFileBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only now. The check after it covers
    // opening, writing and closing together.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace varnoq::test
