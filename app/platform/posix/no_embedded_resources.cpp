// A build without the embedded default database: no signature resources,
// so start-up stops before loading (the window still opens).
#include "app/platform/posix/posix_platform.h"

namespace varnoq::app::posix {

std::optional<std::vector<uint8_t>> embeddedSignatureResource(SignatureFile) { return std::nullopt; }

}  // namespace varnoq::app::posix
