/*
 * orvi: moves data between a host application and HTTP servers.
 *
 * A host creates engines with orviCreate, registers callbacks on them and starts transfers.
 * Every start function returns at once with a transfer id; the transfer then runs on the
 * engine's worker threads and reports through the callbacks. Texts are NUL-terminated UTF-8;
 * NULL counts as an empty text. No function lets an exception escape. Reference: docs/api.md.
 */
#ifndef ORVI_H
#define ORVI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ORVI_API /* orvi.dll exports through its module-definition file */
#elif defined(__GNUC__)
#define ORVI_API __attribute__((visibility("default")))
#else
#define ORVI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The engine handle: the address of the engine itself. */
typedef void *orvi_handle;

/* Result codes. Values of 100000 and more are a system or WinHTTP code plus 100000. */
typedef enum orvi_error {
    ORVI_SUCCESS = 0,
    ORVI_UNKNOWN_ERROR = 1,
    ORVI_INSTANCE_NOT_INITIALISED = 2,
    ORVI_INSTANCE_RELEASED = 3,
    ORVI_INVALID_PARAMETERS = 4,
    ORVI_CANCELLED = 5,
    ORVI_NOT_IMPLEMENTED = 6,
    ORVI_DOWNLOAD_FAILED = 7,
    ORVI_INVALID_HTTP_VERB = 8,
    ORVI_UPLOAD_FAILED_TO_READ_FILE = 9,
    ORVI_WRITE_STREAM_FAILURE = 10,
    ORVI_READ_STREAM_FAILURE = 11,
    ORVI_INVALID_ENDPOINT = 12,
    ORVI_INVALID_BYTE_RANGE = 13,
    ORVI_COULD_NOT_CREATE_REQUEST_STREAM = 14,
    ORVI_NO_URL = 15,
    ORVI_INVALID_OUTPUT_FILE = 16,
    ORVI_NO_REQUEST_BODY_CALLBACK = 17,
    ORVI_INVALID_INPUT_FILE = 18,
    ORVI_OPERATION_ERROR = 19,
    ORVI_PROXY_ERROR = 20,
    ORVI_UNTRUSTED_SERVER_CERTIFICATE = 21,
    ORVI_NO_COMPLETION_CALLBACK = 22,
    ORVI_NO_ERROR_CALLBACK = 23,
    ORVI_NO_CANCELLATION_CALLBACK = 24,
    ORVI_NO_RESPONSE_BODY_CALLBACK = 25,
    ORVI_NO_CONTENT_LENGTH_CALLBACK = 26,
    ORVI_NOT_ENOUGH_DATA = 27,
    ORVI_TOO_MUCH_DATA = 28,
    ORVI_TIMEOUT = 29,
    ORVI_RESUME_FAILED = 30,
    ORVI_FILE_CHANGED = 31,
    ORVI_NETWORK_ERROR = 32,
    ORVI_INSUFFICIENT_DISK_SPACE = 33,
    ORVI_FILE_LOCKED = 34,
    ORVI_INVALID_FILE_NAME = 35,
    ORVI_FILE_NOT_FOUND = 36,
    ORVI_PARENT_FOLDER_MISSING = 37,
    ORVI_CANCEL_REFUSED = 38,
    ORVI_PATH_TOO_LONG = 39,
    ORVI_CHUNK_HTTP_ERROR = 40,
    ORVI_CHUNK_RETRY_FAILED = 41,
    ORVI_NO_STATUS_LINE_CALLBACK = 42,
    ORVI_TRANSFER_REFUSED = 43,
    ORVI_PLATFORM_STATUS_BASE = 100000,
    ORVI_ERROR_RANGE_END = 0x7FFFFFFF /* keeps every system code + 100000 inside the type */
} orvi_error;

/* An HTTP status number; only its class matters to orviHTTPStatusString. */
typedef int orvi_http_status;

typedef enum orvi_http_verb {
    ORVI_HTTP_VERB_PUT = 0,
    ORVI_HTTP_VERB_POST = 1,
    ORVI_HTTP_VERB_GET = 2,
    ORVI_HTTP_VERB_DELETE = 3,
    ORVI_HTTP_VERB_HEAD = 4,
    ORVI_HTTP_VERB_OPTIONS = 5,
    ORVI_HTTP_VERB_PATCH = 6
} orvi_http_verb;

typedef enum orvi_chunking_mode {
    ORVI_CHUNKING_DEFAULT = 0,
    ORVI_CHUNKING_NEVER = 1,
    ORVI_CHUNKING_ALWAYS = 2
} orvi_chunking_mode;

typedef enum orvi_chunk_type {
    ORVI_CHUNK_TYPE_INITIALISATION = 0,
    ORVI_CHUNK_TYPE_CHUNK = 1,
    ORVI_CHUNK_TYPE_FINALISATION = 2,
    ORVI_CHUNK_TYPE_WHOLE_BODY = 3
} orvi_chunk_type;

typedef enum orvi_server_type {
    ORVI_SERVER_TYPE_DEFAULT = 0,
    ORVI_SERVER_TYPE_S3_MULTIPART = 1,
    ORVI_SERVER_TYPE_SYNC_SERVICE = 2
} orvi_server_type;

typedef enum orvi_log_level {
    ORVI_LOG_ALWAYS = 0,
    ORVI_LOG_CRITICAL = 1,
    ORVI_LOG_ERROR = 2,
    ORVI_LOG_WARN = 3,
    ORVI_LOG_INFO = 4,
    ORVI_LOG_DEBUG = 5,
    ORVI_LOG_TRACE = 6,
    ORVI_LOG_NONE = 7
} orvi_log_level;

/*
 * Creation settings. A zero or out-of-range word takes its default (flags: 0 unless exactly 1);
 * see docs/api.md for every rule. Pass NULL to orviCreate for all defaults.
 */
typedef struct orvi_config {
    uint32_t activeQueuePolicy;        /* 0 user policy, 1 bulk policy */
    uint32_t maxActiveTransfers;       /* 1..1024, default 4 */
    uint32_t minWorkerThreads;         /* 1..maxWorkerThreads, default 2 */
    uint32_t maxWorkerThreads;         /* 1..64, default 16 */
    uint64_t chunkSize;                /* 1..52428800, default 2097152 */
    uint64_t httpGetCacheMaxBytes;     /* 1..4294967295, default 536870912 */
    uint32_t progressIntervalMs;       /* any; 0 means no progress callbacks */
    uint32_t chunkedUploadsByDefault;  /* flag */
    uint32_t chunkedDownloadsByDefault;/* flag */
    uint32_t adaptiveStrategy;         /* flag: 1 adaptive, 0 fixed worker count */
    uint32_t httpGetCacheEnabled;      /* flag */
    uint32_t initialWorkerThreads;     /* 1..64, default 8 */
    uint32_t keepAlive;                /* flag */
    uint32_t timeoutBaseSeconds;       /* any */
    const char *dataFolder;            /* NULL or "" for the per-user folder */
    uint32_t tryResumableTransfer;     /* flag */
} orvi_config;

/* A header or parameter record that the host fills: NUL-terminated texts. */
typedef struct orvi_header {
    char name[1024];
    char value[8192];
} orvi_header;

/* A response header handed to the host; valid during the call only. */
typedef struct orvi_header_pair {
    const char *name;
    const char *value;
} orvi_header_pair;

/* Client callbacks: the engine first, the transfer's userData last. */
typedef void (*responseBodyCallback)(orvi_handle engine, uint64_t offset, const void *data, uint64_t size,
                                     void *userData);
typedef void (*errorCallback)(orvi_handle engine, int errorCode, const char *message, void *userData);
typedef void (*requestBodyCallback)(orvi_handle engine, uint64_t offset, void *buffer, uint64_t *bytesProvided,
                                    uint64_t bufferSize, void *userData);
typedef void (*requestBodyContentLengthCallback)(orvi_handle engine, uint64_t *contentLength, void *userData);
typedef void (*completionCallback)(orvi_handle engine, void *userData);
typedef void (*statusLineCallback)(orvi_handle engine, const char *httpVersion, int statusCode,
                                   const char *reasonPhrase, void *userData);
typedef void (*cancellationCallback)(orvi_handle engine, void *userData);
typedef void (*pausedCallback)(orvi_handle engine, void *userData);
typedef void (*progressCallback)(orvi_handle engine, uint64_t bytesDone, uint64_t bytesTotal, void *userData);
typedef void (*requestHeaderCallback)(orvi_handle engine, orvi_header *headers, unsigned capacity, unsigned *count,
                                      void *userData);
typedef void (*responseHeaderCallback)(orvi_handle engine, const orvi_header_pair *headers, unsigned count,
                                       void *userData);
typedef void (*addParametersCallback)(orvi_handle engine, orvi_header *parameters, unsigned capacity,
                                      unsigned *count, void *userData);
typedef void (*monitorCallback)(orvi_handle engine, int recordType, const void *record, uint64_t recordSize,
                                void *userData);
typedef void (*sslCertificatePolicyCallback)(orvi_handle engine, const char *url, int *validateChain,
                                             void *userData);
typedef void (*setTimeoutCallback)(orvi_handle engine, unsigned *timeoutSeconds, void *userData);
typedef void (*addChunkHeaderCallback)(orvi_handle engine, int chunkType, const char *url, unsigned chunkNumber,
                                       orvi_header *headers, unsigned capacity, unsigned *count, void *userData);
typedef int (*chunkErrorRetryCallback)(orvi_handle engine, int chunkType, unsigned chunkNumber, int errorCode,
                                       int httpStatus, const char *errorText, void *userData);
typedef void (*setServerTypeCallback)(orvi_handle engine, int *serverType, void *userData);
typedef void (*loggingCallback)(int level, const char *message, const char *function, const char *file, int line,
                                void *context);

/* Engine lifecycle. */
ORVI_API orvi_handle orviCreate(const orvi_config *config);
ORVI_API orvi_error orviDestroy(orvi_handle *engine);

/* Callback registration; NULL clears a callback. */
ORVI_API orvi_error orviRegisterResponseBodyCallback(orvi_handle engine, responseBodyCallback callback);
ORVI_API orvi_error orviRegisterErrorCallback(orvi_handle engine, errorCallback callback);
ORVI_API orvi_error orviRegisterRequestBodyCallback(orvi_handle engine, requestBodyCallback callback,
                                                    requestBodyContentLengthCallback contentLengthCallback);
ORVI_API orvi_error orviRegisterCompletionCallback(orvi_handle engine, completionCallback callback);
ORVI_API orvi_error orviRegisterStatusLineCallback(orvi_handle engine, statusLineCallback callback);
ORVI_API orvi_error orviRegisterCancellationCallback(orvi_handle engine, cancellationCallback callback);
ORVI_API orvi_error orviRegisterPausedCallback(orvi_handle engine, pausedCallback callback);
ORVI_API orvi_error orviRegisterProgressCallback(orvi_handle engine, progressCallback callback);
ORVI_API orvi_error orviRegisterMonitorCallback(orvi_handle engine, monitorCallback callback);
ORVI_API orvi_error orviRegisterAddHeaderCallback(orvi_handle engine, requestHeaderCallback callback);
ORVI_API orvi_error orviRegisterAddParametersCallback(orvi_handle engine, addParametersCallback callback);
ORVI_API orvi_error orviRegisterResponseHeaderCallback(orvi_handle engine, responseHeaderCallback callback);
ORVI_API orvi_error orviRegisterSSLCertificatePolicyCallback(orvi_handle engine,
                                                             sslCertificatePolicyCallback callback);
ORVI_API orvi_error orviRegisterSetTimeoutCallback(orvi_handle engine, setTimeoutCallback callback);
ORVI_API orvi_error orviRegisterAddChunkHeaderCallback(orvi_handle engine, addChunkHeaderCallback callback);
ORVI_API orvi_error orviRegisterChunkErrorRetryCallback(orvi_handle engine, chunkErrorRetryCallback callback);
ORVI_API orvi_error orviRegisterSetServerTypeCallback(orvi_handle engine, setServerTypeCallback callback);

/*
 * Process-wide log. The logging callback may be called while the library holds its own locks:
 * it must not call back into the library (other than returning).
 */
ORVI_API orvi_error orviRegisterLoggingCallback(loggingCallback callback, void *context);
ORVI_API void orviSetLogLevel(unsigned level);

/* Proxy credentials used after a 407 from a proxy. */
ORVI_API orvi_error orviSetSystemProxyCredentials(orvi_handle engine, const char *user, const char *password);

/* Transfers. Every transferId is set to 0 first and to the new id on success. */
ORVI_API orvi_error orviDownload(orvi_handle engine, const char *url, const char *filePath, int chunkingMode,
                                 int priority, void *userData, unsigned *transferId);
ORVI_API orvi_error orviUpload(orvi_handle engine, int verb, const char *url, const char *filePath,
                               int chunkingMode, int priority, void *userData, unsigned *transferId);
ORVI_API orvi_error orviDownloadToMemory(orvi_handle engine, const char *url, int chunkingMode, int priority,
                                         void *userData, unsigned *transferId);
ORVI_API orvi_error orviDownloadRangeToMemory(orvi_handle engine, const char *url, uint64_t firstByte,
                                              uint64_t length, int chunkingMode, int priority, void *userData,
                                              unsigned *transferId);
ORVI_API orvi_error orviUploadFromMemory(orvi_handle engine, int verb, const char *url, int priority,
                                         void *userData, unsigned *transferId);
ORVI_API orvi_error orviSendRequest(orvi_handle engine, int verb, const char *url, int priority, int acceptGzip,
                                    void *userData, unsigned *transferId);

/* Transfer control. */
ORVI_API orvi_error orviPause(orvi_handle engine, unsigned transferId);
ORVI_API orvi_error orviResume(orvi_handle engine, unsigned transferId, int32_t unused,
                               unsigned *newTransferId);
ORVI_API orvi_error orviCancel(orvi_handle engine, unsigned transferId);

/* Engine controls. Rates are KiB per second; 0 means no limit. */
ORVI_API void orviClearCache(orvi_handle engine);
ORVI_API orvi_error orviSetTargetDataRates(orvi_handle engine, uint64_t uploadRate, uint64_t downloadRate);
ORVI_API orvi_error orviSetWorkerPoolUpperLimit(orvi_handle engine, unsigned limit);

/* Constant texts, valid while the library is loaded. */
ORVI_API const char *orviVersion(void);
ORVI_API const char *orviErrorString(orvi_error code);
ORVI_API const char *orviHTTPStatusString(orvi_http_status status);

#ifdef __cplusplus
}
#endif

#endif /* ORVI_H */
