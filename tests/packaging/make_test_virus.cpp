// Writes the harmless VBA-source test virus (a Word document whose macro
// carries the test string of the shipped signatures) to the path given, so
// that scripts can check installed programs against a known finding.
#include <cstdio>
#include <string>

#include "testing/cfb_builder.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: varnoq-make-test-virus FILE\n");
        return 2;
    }
    const std::string source =
        "Sub AutoOpen()\r\n    ' " + std::string(varnoq::test::kTestStringVbaSource) + "\r\nEnd Sub\r\n";
    varnoq::test::writeFile(argv[1], varnoq::test::wordVbaDocument(source));
    return 0;
}
