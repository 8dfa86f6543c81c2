// Reads the resume database of a data folder with a connection of its own, the way a second
// process would: row counts per file path, and SQL for tests that age or spoil rows.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace orvitest {

inline std::string resumeDbPath(const std::string &dataFolder) { return dataFolder + "/sqliteResumeTransfer.db"; }

// Runs one statement with the path bound to every "?"; answers the first column of the last row
// as a number (-1 when the statement fails).
inline long long resumeQuery(const std::string &dataFolder, const std::string &sql, const std::string &path = "") {
    sqlite3 *db = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(resumeDbPath(dataFolder).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i)
                sqlite3_bind_text(stmt, i, path.c_str(), -1, SQLITE_TRANSIENT);
            int rc;
            value = 0;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
            if (rc != SQLITE_DONE) value = -1;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

// The key a download's rows are stored under: the real path of the file's folder and its name.
inline std::string downloadRowKey(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path given(path);
    fs::path folder = given.parent_path();
    if (folder.empty()) folder = fs::current_path(error);
    const fs::path real = fs::canonical(folder, error);
    return error ? path : (real / given.filename()).string();
}

inline long long downloadRows(const std::string &dataFolder, const std::string &path) {
    return resumeQuery(dataFolder, "SELECT count(*) FROM DownloadChunkStatus WHERE filePath = ?", downloadRowKey(path));
}

inline long long uploadRows(const std::string &dataFolder, const std::string &path) {
    return resumeQuery(dataFolder, "SELECT count(*) FROM ResponseTable WHERE filePath = ?", path);
}

}  // namespace orvitest
