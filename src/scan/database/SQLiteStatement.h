#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "platform/DigestValue.h"

namespace geminor {

// One prepared statement, finalized when the object goes away; a borrowed one
// (from a cache of statements that outlives it) is reset and its bindings
// cleared instead. A statement that could not be prepared is empty (`ok()`
// false); SQLite's message is then the connection's current error message. Positions count from 1 for binds and
// from 0 for columns, as in SQLite. Not thread-safe: used on the database queue.
class SQLiteStatement {
public:
    SQLiteStatement() = default;
    SQLiteStatement(sqlite3* connection, std::string_view sql);
    static SQLiteStatement borrow(sqlite3_stmt* statement);
    ~SQLiteStatement();
    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    explicit operator bool() const { return ok(); }
    sqlite3_stmt* get() const { return statement_; }

    // Called with `context` when a step finds the file damaged (SQLITE_CORRUPT,
    // SQLITE_NOTADB), whether or not its caller looks at the failure: a read
    // that ends early on it would otherwise pass for a short one.
    using DamageObserver = void (*)(void* context);
    void observeDamage(DamageObserver observer, void* context)
    {
        damageObserver_ = observer;
        damageContext_ = context;
    }

    // Texts are bound as UTF-8 (copied), integers as 64-bit, absent values as NULL.
    void bindText(int position, std::string_view text);
    void bindText(int position, const std::string& text) { bindText(position, std::string_view(text)); }
    void bindText(int position, const char* text) { bindText(position, std::string_view(text)); }
    void bindText(int position, const std::optional<std::string>& text);
    // A digest is stored as its lower-case hexadecimal text.
    void bindDigest(int position, const std::optional<platform::DigestValue>& digest);
    void bindInt64(int position, std::int64_t value);
    void bindInt64(int position, const std::optional<std::int64_t>& value);
    void bindDouble(int position, double value);
    void bindNull(int position);

    // The result code of one step: SQLITE_ROW, SQLITE_DONE or an error.
    int step();
    bool stepDone() { return step() == SQLITE_DONE; }
    bool stepRow() { return step() == SQLITE_ROW; }
    // Makes the statement ready to step again; the bindings stay.
    void reset();
    // Finalizes an owned statement, or hands a borrowed one back clean.
    void finalize();

    bool isNull(int column) const;
    // NULL reads as absent.
    std::optional<std::string> text(int column) const;
    // A digest column: NULL, and a text that is not a digest this program
    // writes (32 or 64 lower-case hexadecimal digits), read as absent.
    std::optional<platform::DigestValue> digest(int column) const;
    // NULL reads as an empty text.
    std::string textOrEmpty(int column) const;
    // The same without a copy: valid until the next step or reset.
    std::string_view textView(int column) const;
    // NULL reads as 0.
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::optional<std::int64_t> optionalInt64(int column) const;

private:
    sqlite3_stmt* statement_ = nullptr;
    bool owned_ = true;
    DamageObserver damageObserver_ = nullptr;
    void* damageContext_ = nullptr;
};

}  // namespace geminor
