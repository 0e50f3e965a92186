/*
 * Checks the rules for one option declaration and for the names of request options. Small
 * declarations are built in memory and validated directly, so no model document or lookup is
 * involved. Errors are compared as text, with "<no error>" for a declaration that passes.
 */
#include "engine/model_spec/option_contracts.h"
#include "engine/model_spec/option_declaration.h"

#include "tests/engine/io/error_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ms = engine::model_spec;
using engine::io::json::Value;

// Fixes the family to "demo" and the error path to "O", which is why the expected messages begin
// with "O".
std::string option_error(const Value& declaration, const std::string& scope) {
    return io_test::error_of([&] { ms::validate_option(declaration, "demo", scope, "O"); });
}

// The smallest valid declaration of a type; an enum needs its values.
Value declaration(const std::string& name, const std::string& type) {
    Value::Object members{{"name", Value::make_string(name)},
                          {"type", Value::make_string(type)},
                          {"required", Value::make_bool(false)},
                          {"description", Value::make_string("An option.")}};
    if (type == "enum") {
        members.emplace("values", Value::make_array({Value::make_string("a")}));
    }
    return Value::make_object(std::move(members));
}

// Every shared name, under every scope, with each of the option types: the registered
// types pass, every other type is refused at the type.
TEST(OptionDeclaration, SharedNamesKeepTheirRegisteredTypes) {
    // The table itself drives the loops, so a newly registered name is covered without a change
    // here.
    for (const auto& [name, allowed] : ms::shared_option_contracts()) {
        for (const auto& type : ms::option_types()) {
            for (const std::string scope : {"request", "session", "load"}) {
                const std::string expected = allowed.count(type) != 0
                                                 ? "<no error>"
                                                 : "O.type: shared option '" + name + "' must use its registered type";
                EXPECT_EQ(option_error(declaration(name, type), scope), expected) << name << " " << type << " " << scope;
            }
        }
    }
}

// Shows that the type restriction hangs on the name: "speed" passes with the types that a shared
// name would refuse.
TEST(OptionDeclaration, UnsharedNameTakesAnyType) {
    for (const auto& type : ms::option_types()) {
        EXPECT_EQ(option_error(declaration("speed", type), "request"), "<no error>") << type;
    }
}

TEST(OptionDeclaration, RequestNamesStayInTheFamilyNamespace) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // A name without a dot passes. A dotted one must start with exactly "demo." and have something
    // after it, so "demo." fails on its empty rest, "demos.speed" and "Demo.speed" on the prefix.
    // Further dots, as in "demo.a.b", are allowed.
    const Case cases[] = {
        {"speed", "<no error>"},
        {"demo.speed", "<no error>"},
        {"demo.a.b", "<no error>"},
        {"demo.", "O: dotted request option 'demo.' must use namespace demo.<name>"},
        {"demo", "<no error>"},
        {".speed", "O: dotted request option '.speed' must use namespace demo.<name>"},
        {"demos.speed", "O: dotted request option 'demos.speed' must use namespace demo.<name>"},
        {"Demo.speed", "O: dotted request option 'Demo.speed' must use namespace demo.<name>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io_test::error_of([&] { ms::validate_request_option_name(c.name, "demo", "O"); }), c.expected)
            << c.name;
    }
}

}  // namespace
