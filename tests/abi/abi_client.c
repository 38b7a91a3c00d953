/* A plain C client of libvarnoq.so: includes only the public header.
 * Usage: abi_client SIGNATURE_FOLDER NOT_A_DOCUMENT */
#include <stdio.h>
#include <string.h>

#include "varnoq/varnoq.h"

static int failures = 0;
static int checks = 0;

/* Records a failure and goes on, so one run reports every failed check; main turns the count into
   the exit status. */
static void expect(int ok, const char *what) {
    ++checks;
    if (!ok) {
        ++failures;
        fprintf(stderr, "FAILED: %s\n", what);
    }
}

/* The checks form one sequence: each expected result depends on whether the calls before it left
   the engine loaded. */
int main(int argc, char **argv) {
    ScanResult r;
    if (argc < 3) {
        fprintf(stderr, "usage: abi_client FOLDER FILE\n");
        return 2;
    }
    memset(&r, 0, sizeof r);
    expect(sizeof(ScanResult) == 78, "ScanResult is 78 bytes");
    expect(qz110122_0010(argv[2], &r, 0) == ENGINE_E_NOT_LOADED, "scan before load is refused");
    expect(qz110122_0000(argv[1]) == ENGINE_OK, "initialise from a built folder");
    expect(qz110122_0000(argv[1]) == ENGINE_OK, "initialise twice");
    /* The non-zero fill shows which bytes the scan writes: zeros afterwards must come from the
       call, and a remaining 0x55 was not touched. */
    memset(&r, 0x55, sizeof r);
    expect(qz110122_0010(argv[2], &r, 0) == ENGINE_OK, "scan a file that is no document");
    expect(r.detected == 0 && r.cleaned == 0 && r.virusId == 0 && r.virusName[0] == 0, "nothing found, bytes 0-6 zero");
    expect((unsigned char)r.virusName[1] == 0x55, "bytes past 6 left as they were");
    expect(qz110122_0012("x", 0, &r, 0) == ENGINE_OK, "memory scan of 0 bytes");
    expect(qz110122_0013(12345) == 1, "option word");
    expect(qz110122_0004() == ENGINE_OK, "unload");
    expect(qz110122_0010(argv[2], &r, 0) == ENGINE_E_NOT_LOADED, "scan after unload is refused");
    expect(qz110122_0002(argv[1]) == ENGINE_OK, "reload");
    expect(qz110122_0010(argv[2], &r, 0) == ENGINE_OK, "scan after reload");
    /* Succeeds despite the missing folder because the reload above is still in force; it has to
       stay before the next unload. */
    expect(qz110122_0000("/nonexistent/folder") == ENGINE_OK, "initialise while loaded reads nothing");
    expect(qz110122_0001() == ENGINE_OK, "unload (0001)");
    /* The engine is unloaded again here, so the path is examined and the empty one refused. */
    expect(qz110122_0000("") == ENGINE_E_PATH, "empty ANSI folder");
    expect(qz110122_0014(NULL, NULL, 0) == -1, "scan-and-clean of nothing");
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
