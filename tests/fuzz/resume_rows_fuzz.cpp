// Rows of the resume database as a file on disk may hold them (another process, an older version, a
// damaged or edited file): any type and any value in every column the store reads.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "SqliteResumeCache.h"

namespace {

// Binds the next value of the input to parameter i: the first byte picks the type.
class Values {
 public:
  Values(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  // Takes one kind byte, then the payload that kind needs, and binds exactly one parameter. Kind 8
  // gives 8 % 5 = 3 and so text, kind 9 gives a blob; there is no kind that fails.
  void bind(sqlite3_stmt *s, int i) {
    const uint8_t kind = take();
    switch (kind % 5) {
      case 0: sqlite3_bind_null(s, i); break;
      case 1: {
        int64_t v = 0;
        // Most significant byte first: the bytes 0 0 0 0 0 0 1 0 bind the integer 256.
        for (int k = 0; k < 8; ++k) v = (v << 8) | take();
        sqlite3_bind_int64(s, i, v);
        break;
      }
      case 2: {
        int64_t v = 0;
        for (int k = 0; k < 8; ++k) v = (v << 8) | take();
        double d;
        static_assert(sizeof(d) == sizeof(v), "double is 64 bits");
        // Copies the bits instead of converting the number, so infinities and tiny denormals can
        // reach the column too; SQLite stores a NaN as NULL.
        __builtin_memcpy(&d, &v, sizeof(d));
        sqlite3_bind_double(s, i, d);
        break;
      }
      default: {
        const size_t n = std::min<size_t>(take(), static_cast<size_t>(end_ - p_));
        // Text goes in with an explicit length, so it may hold NUL bytes or invalid UTF-8.
        // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns.
        if (kind % 5 == 3)
          sqlite3_bind_text(s, i, reinterpret_cast<const char *>(p_), static_cast<int>(n), SQLITE_TRANSIENT);
        else
          sqlite3_bind_blob(s, i, p_, static_cast<int>(n), SQLITE_TRANSIENT);
        p_ += n;
      }
    }
  }
  bool more() const { return p_ < end_; }

 private:
  // Yields 0 once the input is used up, so a bind that starts after the end picks kind 0 and sets
  // NULL. A short input therefore still fills every parameter.
  uint8_t take() { return p_ < end_ ? *p_++ : 0; }
  const uint8_t *p_;
  const uint8_t *end_;
};

// Holds two handles on one database file: rows are written raw through db, past any checks the
// cache makes on its own writes, and then read back through cache.
struct Store {
  std::string folder, file;
  SqliteResumeCache *cache = nullptr;
  sqlite3 *db = nullptr;
  Store() {
    // Memory-backed when the machine has it: the store syncs every change to disk.
    char shm[] = "/dev/shm/orvi-fuzz-resume-XXXXXX";
    char tmp[] = "/tmp/orvi-fuzz-resume-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, which is why the templates are writable arrays, and
    // returns null on failure; /tmp is tried only then.
    const char *made = mkdtemp(shm);
    folder = made ? made : mkdtemp(tmp);
    file = folder + "/partial.bin";
    FILE *f = std::fopen(file.c_str(), "wb");
    std::fputs("partial", f);
    std::fclose(f);
    // The cache has to come first: nothing here creates tables, so the raw connection relies on
    // the schema being there when it opens the same path.
    cache = new SqliteResumeCache(folder.c_str());
    if (!cache->isOpen() || sqlite3_open(cache->getDbPath().c_str(), &db) != SQLITE_OK) abort();
    // With two connections on one file, a lock held by the other one is waited for up to a second
    // instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 1000);
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  }
};

// Binds parameters 1 to params in order from the input. The SQL is fixed text, so a failed prepare
// means it no longer fits the schema and aborts.
void insert(sqlite3 *db, const char *sql, int params, Values &v) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) abort();
  for (int i = 1; i <= params; ++i) v.bind(s, i);
  sqlite3_step(s);  // a NOT NULL column may refuse the row; the others still go in
  sqlite3_finalize(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built on the first input and kept for the whole process; the deletes below are what keep rows
  // of one input from showing up in the next.
  static Store store;
  sqlite3_exec(store.db,
               "BEGIN; DELETE FROM DownloadChunkStatus; DELETE FROM ResponseTable; DELETE FROM UploadChunkStatus; COMMIT;",
               nullptr, nullptr, nullptr);
  Values v(data, size);
  sqlite3_exec(store.db, "BEGIN", nullptr, nullptr, nullptr);
  // Each round tries four inserts. The input is checked only between rounds, so one left-over byte
  // still runs a full round, with NULL for whatever follows it.
  for (int row = 0; row < 4 && v.more(); ++row) {
    insert(store.db, "INSERT INTO DownloadChunkStatus (filePath, eTag, firstByte, chunkLength) VALUES (?1, ?2, ?3, ?4)",
           4, v);
    sqlite3_stmt *s = nullptr;
    // The insert above takes even its path and tag from the input and will rarely match a lookup.
    // This one pins the path and the tag 'e' that the query below asks for, leaving only the two
    // numbers to the input.
    sqlite3_prepare_v2(store.db,
                       "INSERT INTO DownloadChunkStatus (filePath, eTag, firstByte, chunkLength) VALUES (?1, 'e', ?2, ?3)",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, store.file.c_str(), -1, SQLITE_TRANSIENT);
    v.bind(s, 2);
    v.bind(s, 3);
    sqlite3_step(s);
    sqlite3_finalize(s);
    sqlite3_prepare_v2(store.db,
                       "INSERT INTO ResponseTable (filePath, response, md5Sum, timeUploaded, url) VALUES (?1, ?2, ?3, ?4, ?5)",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, store.file.c_str(), -1, SQLITE_TRANSIENT);
    for (int i = 2; i <= 5; ++i) v.bind(s, i);
    sqlite3_step(s);
    sqlite3_finalize(s);
    sqlite3_prepare_v2(store.db,
                       "INSERT INTO UploadChunkStatus (filePath, chunkNumber, eTag, partOffset, partLength) VALUES (?1, ?2, "
                       "?3, ?4, ?5)",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, store.file.c_str(), -1, SQLITE_TRANSIENT);
    for (int i = 2; i <= 5; ++i) v.bind(s, i);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  // Must come before the reads: uncommitted rows are visible only to the connection that wrote
  // them.
  sqlite3_exec(store.db, "COMMIT", nullptr, nullptr, nullptr);
  SqliteResumeCache &c = *store.cache;
  std::set<SqliteResumeCache::DownloadedChunk> chunks;
  c.getFirstBytesDownlaodedChunks(store.file, "u", "e", chunks);
  // A negative value turned into an unsigned 64-bit one lands above INT64_MAX, for example -1
  // becomes 18446744073709551615.
  for (const auto &chunk : chunks)
    if (chunk.first > INT64_MAX || chunk.second > INT64_MAX) __builtin_trap();  // negative values are left out
  std::string response, md5;
  int64_t when = 0;
  // The results of these reads are not checked, since odd rows may be refused or accepted; they
  // only have to return.
  c.getResponse(store.file, "https://host/object", response);
  c.getMd5Sum(store.file, md5);
  c.getUploadedDate(store.file, when);
  std::set<int32_t> parts;
  c.getChunksUploaded(store.file, parts);
  std::vector<ChunkETag> etags;
  c.getUploadedChunksEtags(store.file, etags);
  std::vector<SqliteResumeCache::UploadedPart> uploaded;
  c.getUploadedParts(store.file, uploaded);
  // A part that claims a range must have a non-zero length, and both numbers must fit a signed
  // 64-bit value. Parts without a range are not checked.
  for (const auto &part : uploaded)
    if (part.hasRange && (part.length == 0 || part.offset > INT64_MAX || part.length > INT64_MAX)) __builtin_trap();
  return 0;
}
