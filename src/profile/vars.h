#pragma once
// Run-time variables of a profile: the company/account context, resolver queries on the source
// database, and the {{ name }} placeholders filled with their values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/sql/sql.h"
#include "profile/model.h"

namespace zs::profile {

// Name to value; ordered so that logs and results are stable.
using VarValues = std::map<std::string, std::string>;

// Who owns the connection's API key, from the dashboard's identity reply.
struct RuntimeContext {
  std::string CompanyDocument;
  std::string CompanyDocumentDigits;  // digits only
  int64_t CompanyID = 0;
  int64_t AccountID = 0;

  // company_document, company_document_digits, company_id, account_id.
  VarValues ToMap() const;
};

inline constexpr std::string_view kReasonInvalidPlaceholder = "invalid-placeholder";
inline constexpr std::string_view kReasonSQLError = "sql-error";
inline constexpr std::string_view kReasonRequiredNull = "required-null";

// Detail of every error ResolveVars returns: err.detail<VarResolveError>().
struct VarResolveError {
  std::string Name;
  std::string Reason;   // one of the kReason* codes
  std::string Message;
  std::optional<Error> Cause;

  // "var \"name\": message — cause", or without " — cause" when there is none.
  std::string text() const;
  Error toError() const;
};

// How values are escaped as the content of a single-quoted literal of the source database.
enum class Dialect { MySQL, PostgreSQL };
// "postgres"/"postgresql"/"pgx" -> PostgreSQL, anything else MySQL.
Dialect dialectForDriver(std::string_view driver);
std::string escapeLiteral(std::string_view value, Dialect d);

// Replaces every placeholder whose name is a key of `values` with the value escaped for the
// dialect; quotes around text values belong to the SQL author ('{{ company_document }}').
std::string Substitute(std::string_view sql, const VarValues& values, Dialect d);
// The same with raw values, for message templates that are not SQL.
std::string SubstituteText(std::string_view text, const VarValues& values);
// Placeholder names present in the text, each once, in order of first appearance.
std::vector<std::string> FindUnresolvedPlaceholders(std::string_view text);

// Runs each variable's resolver on `db` (variables used by others first, then by name) and
// returns the runtime keys plus one value per variable; a variable may override a runtime key.
Result<VarValues> ResolveVars(const Context& ctx, sql::DB& db, const std::map<std::string, ProfileVar>& vars,
                              const RuntimeContext& rc);

// Text of a variable's default: strings unchanged, numbers in shortest form (1e+06), null empty.
std::string renderDefault(const Json& v);

// "name=value ..." with values over 6 bytes shortened to first 2 bytes + "…" + last 2 bytes.
std::string maskResolvedVars(const VarValues& values);
// Same, but the middle bytes become one '*' each.
std::string maskVarsForLog(const VarValues& values);

}  // namespace zs::profile
