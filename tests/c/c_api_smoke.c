/* The C interface from a C program: creates and destroys engines through liborvi.so (orvi.dll on
 * Windows, where the configuration record also has the 32-bit word layout that hosts rely on). */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "orvi.h"

static int failures = 0;
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                    \
        }                                                                  \
    } while (0)

static void onComplete(orvi_handle engine, void *userData) {
    (void)engine;
    (void)userData;
}

int main(void) {
    orvi_config config;
    orvi_handle a;
    orvi_handle b;
    unsigned id = 77;

#if defined(_WIN32) && !defined(_WIN64)
    /* On 32-bit Windows the record is the 18 words that hosts fill: u64 values in words 4-5 and 6-7. */
    CHECK(sizeof(orvi_config) == 72);
    CHECK(offsetof(orvi_config, chunkSize) == 16);
    CHECK(offsetof(orvi_config, httpGetCacheMaxBytes) == 24);
    CHECK(offsetof(orvi_config, dataFolder) == 64);
    CHECK(offsetof(orvi_config, tryResumableTransfer) == 68);
#endif
    memset(&config, 0, sizeof(config));
    config.dataFolder = ".";
    config.maxWorkerThreads = 4;
    CHECK(strcmp(orviVersion(), "1.3.0.000") == 0);
    CHECK(strcmp(orviErrorString(ORVI_TIMEOUT), "Timeout") == 0);

    a = orviCreate(NULL);
    b = orviCreate(&config);
    CHECK(a != NULL);
    CHECK(b != NULL);
    CHECK(orviRegisterCompletionCallback(a, onComplete) == ORVI_SUCCESS);
    CHECK(orviDownload(NULL, "http://127.0.0.1/", "x", 0, 0, NULL, &id) == ORVI_INSTANCE_NOT_INITIALISED);
    CHECK(id == 0);
    CHECK(orviSetWorkerPoolUpperLimit(b, 1) == ORVI_INVALID_PARAMETERS);
    CHECK(orviSetWorkerPoolUpperLimit(b, 2) == ORVI_SUCCESS);
    CHECK(orviDestroy(&a) == ORVI_SUCCESS);
    CHECK(a == NULL);
    CHECK(orviDestroy(&a) == ORVI_INSTANCE_RELEASED);
    CHECK(orviDestroy(&b) == ORVI_SUCCESS);
    CHECK(orviDestroy(NULL) == ORVI_INSTANCE_RELEASED);
    if (failures == 0) printf("c api smoke: ok\n");
    return failures == 0 ? 0 : 1;
}
