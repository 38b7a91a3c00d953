/* Varnoq scan engine: the plain C interface.
 *
 * Eleven functions, exported by name with C linkage and the C calling
 * convention. Call them from one thread at a time: initialise once, scan any
 * number of times, unload (or reload) when done.
 */
#ifndef VARNOQ_VARNOQ_H
#define VARNOQ_VARNOQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* UTF-16 text in 16-bit units (wchar_t on Windows). */
typedef uint16_t VarnoqChar16;

/* Status codes: a signed 32-bit value returned by every engine operation. */
#define ENGINE_OK             INT32_C(0)
#define ENGINE_E_OPEN         INT32_C(0x10000001)
#define ENGINE_E_DB_HEADER    INT32_C(0x10000002)
#define ENGINE_E_EXCEPTION    INT32_C(0x10000009)
#define ENGINE_E_NO_MEMORY    INT32_C(0x1000000A)
#define ENGINE_E_NOT_COMPOUND INT32_C(0x1000000C)
#define ENGINE_E_PATH         INT32_C(0x1000000D)
#define ENGINE_E_NOT_LOADED   INT32_C(0x1000000E)
#define ENGINE_E_LOAD         INT32_C(0x10000010)
#define ENGINE_E_ARGUMENT     INT32_C(0x10000012)
#define ENGINE_E_FAILED       (-INT32_C(1))
/* A scan cut short, the document not fully scanned (never a clean result;
 * nothing was cleaned): its work budget, which grows with the document's
 * size, or its time bound ran out, or the caller cancelled it. */
#define ENGINE_E_LIMIT        INT32_C(0x10000020)
#define ENGINE_E_CANCELLED    INT32_C(0x10000021)
/* The document is encrypted and was not decrypted (no known password
 * opened it, or its scheme is not supported): its contents were not
 * scanned, so it is not reported clean. A virus found in a part that is
 * stored unencrypted is still reported with ENGINE_OK. */
#define ENGINE_E_ENCRYPTED    INT32_C(0x10000030)

/* ScanResult.requestFlags: clean an infected document in place. */
#define REQUEST_CLEAN  0x1u
/* Scan flags: do not scan a file whose path ends in ".msi". */
#define SCAN_SKIP_MSI  0x100u

/* The caller's 78-byte result record: byte-packed, little-endian. */
#pragma pack(push, 1)
typedef struct ScanResult {
    uint8_t  detected;      /* 0: 1 when a virus was found */
    uint8_t  cleaned;       /* 1: 1 when the macros were removed */
    uint32_t virusId;       /* 2-5: 0x11000000 + signature entry identifier */
    char     virusName[64]; /* 6-69: zero-terminated, zero-filled */
    uint32_t recordSize;    /* 70-73: bytes of this record the caller provides */
    uint32_t requestFlags;  /* 74-77: bit 0 REQUEST_CLEAN */
} ScanResult;
#pragma pack(pop)

#ifdef __cplusplus
#define VARNOQ_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VARNOQ_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
VARNOQ_STATIC_ASSERT(sizeof(ScanResult) == 78, "ScanResult is 78 bytes");
VARNOQ_STATIC_ASSERT(offsetof(ScanResult, detected) == 0, "detected at 0");
VARNOQ_STATIC_ASSERT(offsetof(ScanResult, cleaned) == 1, "cleaned at 1");
VARNOQ_STATIC_ASSERT(offsetof(ScanResult, virusId) == 2, "virusId at 2");
VARNOQ_STATIC_ASSERT(offsetof(ScanResult, virusName) == 6, "virusName at 6");
VARNOQ_STATIC_ASSERT(offsetof(ScanResult, recordSize) == 70, "recordSize at 70");
VARNOQ_STATIC_ASSERT(offsetof(ScanResult, requestFlags) == 74, "requestFlags at 74");

/* Initialise from a folder holding qz100031.qzi and qz100031.qzr; null means
 * the folder "qz3" beside the executable. ANSI and wide forms. */
int32_t qz110122_0000(const char *folder);
int32_t qz110122_0001(void);                       /* unload */
int32_t qz110122_0002(const char *folder);         /* unload, then 0000 */
int32_t qz110122_0003(const VarnoqChar16 *folder);
int32_t qz110122_0004(void);                       /* unload */
int32_t qz110122_0005(const VarnoqChar16 *folder); /* unload, then 0003 */

/* Scan a file (ANSI or wide path) or a memory buffer. */
int32_t qz110122_0010(const char *path, ScanResult *result, uint32_t flags);
int32_t qz110122_0011(const VarnoqChar16 *path, ScanResult *result, uint32_t flags);
int32_t qz110122_0012(const void *bytes, uint32_t count, ScanResult *result, uint32_t value);

/* Store the option word; always 1. */
int32_t qz110122_0013(int32_t value);

/* Scan with cleaning forced: 0 when the file was cleaned, -1 otherwise. */
int32_t qz110122_0014(const VarnoqChar16 *path, ScanResult *result, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* VARNOQ_VARNOQ_H */
