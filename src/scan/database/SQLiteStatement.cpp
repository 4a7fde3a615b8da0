/*
 * Carries one SQLite statement from preparation or borrowing through binding, stepping and column
 * reads to its release. The ownership flag decides what release means, and the destructor, move
 * assignment and finalize() share one path for it. Binds and column reads hand the statement
 * straight to SQLite, so callers check ok() first, while step() and reset() allow for an empty
 * one. A step also tells the damage observer of a corrupt file before its caller sees the result
 * code.
 */
#include "scan/database/SQLiteStatement.h"

#include <utility>

namespace geminor {

SQLiteStatement::SQLiteStatement(sqlite3* connection, std::string_view sql)
{
    if (!connection)
        return;
    // The length is passed along, so the text needs no closing zero byte. With no tail pointer
    // given, SQL after the first statement is left unnoticed.
    if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

SQLiteStatement SQLiteStatement::borrow(sqlite3_stmt* statement)
{
    SQLiteStatement borrowed;
    borrowed.statement_ = statement;
    borrowed.owned_ = false;
    return borrowed;
}

SQLiteStatement::~SQLiteStatement() { finalize(); }

// The source ends up empty, so its destructor releases nothing and one object alone lets go of the
// statement.
SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      owned_(other.owned_),
      damageObserver_(other.damageObserver_),
      damageContext_(other.damageContext_)
{
}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept
{
    if (this != &other) {
        // The current statement goes first, under the ownership it was taken with: owned_ changes
        // only afterwards.
        finalize();
        statement_ = std::exchange(other.statement_, nullptr);
        owned_ = other.owned_;
        damageObserver_ = other.damageObserver_;
        damageContext_ = other.damageContext_;
    }
    return *this;
}

void SQLiteStatement::finalize()
{
    if (!statement_)
        return;
    if (owned_) {
        sqlite3_finalize(statement_);
    } else {
        // Reset comes before clearing so that the statement is no longer running; the cache's next
        // user then finds no values left from this one.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    statement_ = nullptr;
}

void SQLiteStatement::bindText(int position, std::string_view text)
{
    // A null pointer would bind NULL; an empty text must stay a text.
    const char* bytes = text.data() ? text.data() : "";
    sqlite3_bind_text64(statement_, position, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SQLiteStatement::bindText(int position, const std::optional<std::string>& text)
{
    if (text)
        bindText(position, std::string_view(*text));
    else
        bindNull(position);
}

void SQLiteStatement::bindDigest(int position, const std::optional<platform::DigestValue>& digest)
{
    if (digest)
        bindText(position, std::string_view(digest->hex()));
    else
        bindNull(position);
}

void SQLiteStatement::bindInt64(int position, std::int64_t value) { sqlite3_bind_int64(statement_, position, value); }

void SQLiteStatement::bindInt64(int position, const std::optional<std::int64_t>& value)
{
    if (value)
        bindInt64(position, *value);
    else
        bindNull(position);
}

void SQLiteStatement::bindDouble(int position, double value) { sqlite3_bind_double(statement_, position, value); }

void SQLiteStatement::bindNull(int position) { sqlite3_bind_null(statement_, position); }

int SQLiteStatement::step()
{
    if (!statement_)
        return SQLITE_MISUSE;
    const int result = sqlite3_step(statement_);
    // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_INDEX is 779, and 779 &
    // 0xFF is 11, SQLITE_CORRUPT.
    const int primary = result & 0xFF;
    if (damageObserver_ && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB))
        damageObserver_(damageContext_);
    return result;
}

void SQLiteStatement::reset()
{
    if (statement_)
        sqlite3_reset(statement_);
}

bool SQLiteStatement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::optional<std::string> SQLiteStatement::text(int column) const
{
    const unsigned char* bytes = sqlite3_column_text(statement_, column);
    if (!bytes)
        return std::nullopt;
    // The length is asked for after the text, since fetching the text may convert the value and
    // change its length. A text with a zero byte inside stays whole.
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<platform::DigestValue> SQLiteStatement::digest(int column) const
{
    const unsigned char* bytes = sqlite3_column_text(statement_, column);
    if (!bytes)
        return std::nullopt;
    return platform::DigestValue::fromHex(std::string_view(reinterpret_cast<const char*>(bytes),
                                                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))));
}

std::string SQLiteStatement::textOrEmpty(int column) const { return text(column).value_or(std::string()); }

std::string_view SQLiteStatement::textView(int column) const
{
    const auto* bytes = sqlite3_column_text(statement_, column);
    if (!bytes)
        return {};
    return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::int64_t SQLiteStatement::int64(int column) const { return sqlite3_column_int64(statement_, column); }

double SQLiteStatement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::optional<std::int64_t> SQLiteStatement::optionalInt64(int column) const
{
    // sqlite3_column_int64() gives 0 for NULL, so the type is checked before the value is read.
    if (isNull(column))
        return std::nullopt;
    return int64(column);
}

}  // namespace geminor
