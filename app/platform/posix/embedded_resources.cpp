// The Linux counterpart of the resources "ExZip" / "ExZip1": the two
// signature images linked into the executable, still scrambled.
#include "app/platform/posix/posix_platform.h"
#include "signatures/embedded_signatures.h"

namespace varnoq::app::posix {

std::optional<std::vector<uint8_t>> embeddedSignatureResource(SignatureFile which) {
    const embedded::ScrambledImage image =
        which == SignatureFile::Index ? embedded::indexFile() : embedded::signatureFile();
    if (image.bytes == nullptr) return std::nullopt;
    return std::vector<uint8_t>(image.bytes, image.bytes + image.size);
}

}  // namespace varnoq::app::posix
