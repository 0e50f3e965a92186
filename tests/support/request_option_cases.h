#pragma once

// One table of a family's request options, as its option table declares them, turned into the
// cases every option must pass: a value of the wrong type, a value one below its minimum and one
// above its maximum where it has them, NaN and the infinities for floats, and the values a caller
// may send that must still work. Rules of the stages beyond the declared bounds (a temperature
// above 0 when sampling, say) are extra refused values of the row. Each case sets the one option on
// top of a request that works, and runs it as the C interface does; a refusal must be the
// invalid-request error, which the C interface and the speech server answer as the caller's
// mistake, and must name the option.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/options/invalid_request_error.h"

namespace test_support {

struct DeclaredRequestOption {
    std::string name;
    // "int", "float", "bool", "enum", or a free "string" / "path" (no value of the wrong type).
    std::string type;
    std::optional<long long> min;
    std::optional<long long> max;
    // Values that must work, the default and other spellings among them.
    std::vector<std::string> accepted;
    // Further values the rules of the stage that takes the option refuse.
    std::vector<std::string> refused;
};

struct RequestOptionCase {
    std::string option;
    std::string value;
    bool accepted = false;
};

inline std::vector<RequestOptionCase> request_option_cases(const std::vector<DeclaredRequestOption>& table) {
    std::vector<RequestOptionCase> cases;
    for (const DeclaredRequestOption& row : table) {
        const auto refuse = [&](const std::string& value) { cases.push_back({row.name, value, false}); };
        if (row.type == "int") {
            for (const char* value : {"x", "1.5", "nan", "99999999999999999999"}) refuse(value);
        } else if (row.type == "float") {
            for (const char* value : {"x", "nan", "inf", "-inf", "1,5"}) refuse(value);
        } else if (row.type == "bool") {
            for (const char* value : {"x", "2", "TRUE"}) refuse(value);
        } else if (row.type == "enum") {
            refuse("no_such_value");
        }
        if (row.min) refuse(std::to_string(*row.min - 1));
        if (row.max) refuse(std::to_string(*row.max + 1));
        for (const std::string& value : row.refused) refuse(value);
        for (const std::string& value : row.accepted) cases.push_back({row.name, value, true});
    }
    return cases;
}

using RequestOptions = std::unordered_map<std::string, std::string>;

enum class CaseSelection { all, refused, accepted };

// Runs the cases of the table: base with the case's option set, through run (prepare and run, as
// the C interface does).
inline void expect_request_option_cases(const std::vector<DeclaredRequestOption>& table, const RequestOptions& base,
                                        const std::function<void(const RequestOptions&)>& run,
                                        CaseSelection selection = CaseSelection::all) {
    for (const RequestOptionCase& c : request_option_cases(table)) {
        if ((selection == CaseSelection::refused && c.accepted) ||
            (selection == CaseSelection::accepted && !c.accepted)) {
            continue;
        }
        RequestOptions options = base;
        options[c.option] = c.value;
        const std::string label = c.option + "=" + c.value;
        try {
            run(options);
            EXPECT_TRUE(c.accepted) << label << " was accepted";
        } catch (const engine::runtime::InvalidRequestError& error) {
            const std::string message = error.what();
            EXPECT_FALSE(c.accepted) << label << " was refused: " << message;
            EXPECT_NE(message.find(c.option), std::string::npos)
                << label << " was refused without its name: " << message;
        } catch (const std::exception& error) {
            ADD_FAILURE() << label << " failed, not as the caller's mistake: " << error.what();
        }
    }
}

}  // namespace test_support
