/*
 * Checks how a GraphCapacityController chooses a graph size for a request and when it has a new
 * graph prepared. The controller works through an adapter that reports the prepared sizes, gives
 * the canonical size for a request and prepares a graph; here the adapters' functions lead back to
 * small recording structs. select_capacity_for_run only chooses, while ensure_prepared also
 * prepares a choice that is missing. Results and std::runtime_error messages are compared as text
 * through outcome(). Parsing the mode and resolving it from session options are tested first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/runtime/graph_capacity_adapters.h"
#include "engine/runtime/graph_capacity_controller.h"
#include "engine/runtime/graph_capacity_mode.h"

namespace {

using namespace engine::runtime;
using Capacities = std::vector<std::int64_t>;

// The smallest size that cannot be doubled in 64 signed bits: twice it is 2^63, one more than the
// maximum, while 2 * (2^62 - 1) = 2^63 - 2 still fits.
constexpr std::int64_t two_to_62 = std::int64_t{1} << 62;

// A component's side: graphs prepared so far, the sizes it was asked to build for, and the
// capacities it prepared. Its canonical capacity for n is n + 1, so a canonical answer is
// never mistaken for a prepared one.
struct Component {
    // Tests fill this directly to set up existing graphs, which is why the preparations asked for
    // are recorded separately.
    Capacities prepared;
    // The base and fixed sizes differ, so a result of 128 or 512 tells which of them was used.
    std::int64_t base = 128;
    std::int64_t fixed = 512;
    Capacities canonical_requests;
    Capacities prepare_calls;

    // The functions capture this, so the Component must outlive the adapter and stay at the same
    // address; the tests declare it first, in the same scope.
    MappedGraphCapacityAdapter adapter() {
        return MappedGraphCapacityAdapter(
            base, fixed,
            [this](std::int64_t n) {
                canonical_requests.push_back(n);
                // Sizes from 2^62 up answer 7, a result that is easy to recognise and avoids
                // overflow of n + 1 at the maximum. Doubling 2^62 - 1 lands here, while a product
                // that had wrapped to a negative number would not.
                return n < two_to_62 ? n + 1 : 7;
            },
            [this] { return prepared; },
            [this](std::int64_t c) {
                // The size is recorded and also becomes a prepared one, so the next question to
                // the adapter finds it.
                prepare_calls.push_back(c);
                prepared.push_back(c);
            });
    }
};

// The capacity as text, or the message of the std::runtime_error.
template <typename Call>
std::string outcome(Call&& call) {
    try {
        // std::to_string has no overload for text, so calls that return a mode name need a branch
        // of their own; only the branch that matches the return type is instantiated.
        if constexpr (std::is_convertible_v<decltype(call()), std::string>) {
            return std::string(call());
        } else {
            return std::to_string(call());
        }
    } catch (const std::runtime_error& e) {
        // Other exception types pass through and fail the test, among them the
        // std::bad_function_call of an adapter with missing functions.
        return e.what();
    }
}

TEST(GraphCapacityMode, TextsAreExactAndCaseSensitive) {
    const std::vector<std::pair<std::string, GraphCapacityMode>> modes = {
        {"fixed", GraphCapacityMode::fixed},   {"tiered", GraphCapacityMode::tiered},
        {"grow", GraphCapacityMode::grow},     {"double", GraphCapacityMode::double_},
        {"unsupported", GraphCapacityMode::unsupported},
    };
    for (const auto& [text, mode] : modes) {
        EXPECT_EQ(parse_graph_capacity_mode(text), mode);
        EXPECT_EQ(to_string(mode), text);
    }
    // The value 9 belongs to no listed mode and gets a fallback text instead of an exception.
    // EXPECT_STREQ compares the characters, where EXPECT_EQ on two C strings would compare
    // pointers.
    EXPECT_STREQ(to_string(static_cast<GraphCapacityMode>(9)), "unknown");
    // Nothing is trimmed or matched by prefix. The fallback text unknown is refused too, so it
    // does not survive a round trip.
    for (const std::string bad : {"Tiered", "", " grow", "grow ", "doubled", "unknown"}) {
        EXPECT_EQ(outcome([&] { return to_string(parse_graph_capacity_mode(bad)); }),
                  "unsupported graph capacity mode: " + bad);
    }
}

TEST(GraphCapacityMode, ResolvedFromTheFirstNamedOptionThatIsSet) {
    struct Case {
        const char* name;
        OptionMap options;
        std::string expected;  // mode text or message
    };
    // An empty value counts as not set and gives the fallback. A value that is set but invalid
    // throws and is not replaced by the fallback.
    const std::vector<Case> cases = {
        {"absent", {}, "fixed"},
        {"empty value", {{"graph_capacity_mode", ""}}, "fixed"},
        {"set", {{"graph_capacity_mode", "grow"}}, "grow"},
        {"capital letter", {{"graph_capacity_mode", "Tiered"}}, "unsupported graph capacity mode: Tiered"},
        {"other option", {{"capacity_mode", "grow"}}, "fixed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SessionOptions options{{}, c.options};
        EXPECT_EQ(outcome([&] {
                      return std::string(to_string(resolve_graph_capacity_mode(options, GraphCapacityMode::fixed)));
                  }),
                  c.expected);
    }
}

TEST(GraphCapacityMode, ResolvedNamesAreTriedInOrderWithoutConflictChecks) {
    const auto resolve = [](OptionMap map) {
        // The fallback is tiered, which none of the maps below contains, so a tiered result can
        // only be the fallback.
        return resolve_graph_capacity_mode(SessionOptions{{}, std::move(map)}, GraphCapacityMode::tiered,
                                           {"codec.graph_capacity_mode", "graph_capacity_mode"});
    };
    EXPECT_EQ(resolve({{"graph_capacity_mode", "double"}}), GraphCapacityMode::double_);
    // The empty first option is skipped and the second one decides.
    EXPECT_EQ(resolve({{"codec.graph_capacity_mode", ""}, {"graph_capacity_mode", "grow"}}), GraphCapacityMode::grow);
    // Both are set and disagree; the first in the list wins without an error.
    EXPECT_EQ(resolve({{"codec.graph_capacity_mode", "fixed"}, {"graph_capacity_mode", "grow"}}),
              GraphCapacityMode::fixed);
    EXPECT_EQ(resolve({}), GraphCapacityMode::tiered);
    // A bad value under the first name throws, although the second name holds a valid one.
    EXPECT_THROW(resolve({{"codec.graph_capacity_mode", "bad"}, {"graph_capacity_mode", "grow"}}),
                 std::runtime_error);
}

struct SelectCase {
    const char* name;
    GraphCapacityMode mode;
    Capacities prepared;
    std::int64_t n;
    std::string expected;  // capacity or message
};

TEST(GraphCapacityController, SelectsByModeAndPreparesNothing) {
    // Canonical answers are recognised by the added one: 300 gives 301, and doubling 100 gives 200
    // and then 201. For 50 with 64 and 256 prepared, grow answers 256 where 64 would be enough.
    // Double looks at the prepared graphs first, so a large enough one serves even a request that
    // could not be doubled. Fixed answers 512 with nothing prepared, since selecting does not need
    // the graph to exist.
    const std::vector<SelectCase> cases = {
        {"tiered: smallest prepared that fits", GraphCapacityMode::tiered, {64, 256}, 100, "256"},
        {"tiered: unsorted with duplicates", GraphCapacityMode::tiered, {256, 64, 64}, 64, "64"},
        {"tiered: none fits", GraphCapacityMode::tiered, {64, 256}, 300, "301"},
        {"tiered: nothing prepared", GraphCapacityMode::tiered, {}, 10, "11"},
        {"grow: largest prepared, not the smallest fitting", GraphCapacityMode::grow, {64, 256}, 50, "256"},
        {"grow: fits", GraphCapacityMode::grow, {64, 256}, 100, "256"},
        {"grow: none fits", GraphCapacityMode::grow, {64, 256}, 300, "301"},
        {"grow: nothing prepared", GraphCapacityMode::grow, {}, 10, "11"},
        {"double: largest fits", GraphCapacityMode::double_, {64}, 64, "64"},
        {"double: built for twice the request", GraphCapacityMode::double_, {64}, 100, "201"},
        {"double: largest request that doubles", GraphCapacityMode::double_, {}, two_to_62 - 1, "7"},
        {"double: too large to double", GraphCapacityMode::double_, {}, two_to_62,
         "graph capacity request size is too large to double"},
        {"double: a prepared one still serves a huge request", GraphCapacityMode::double_,
         {std::numeric_limits<std::int64_t>::max()}, two_to_62, std::to_string(std::numeric_limits<std::int64_t>::max())},
        {"fixed", GraphCapacityMode::fixed, {}, 100, "512"},
        {"fixed: exactly full", GraphCapacityMode::fixed, {}, 512, "512"},
        {"fixed: too large", GraphCapacityMode::fixed, {}, 513, "request exceeds fixed graph capacity"},
        {"unsupported", GraphCapacityMode::unsupported, {64}, 10, "graph capacity mode is unsupported"},
        {"unknown mode", static_cast<GraphCapacityMode>(9), {64}, 10, "unknown graph capacity mode"},
        {"zero size", GraphCapacityMode::tiered, {64}, 0, "graph capacity request size must be positive"},
        {"negative size", GraphCapacityMode::fixed, {64}, -1, "graph capacity request size must be positive"},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        Component component;
        component.prepared = c.prepared;
        // Selecting works on a const adapter.
        const MappedGraphCapacityAdapter adapter = component.adapter();
        EXPECT_EQ(outcome([&] { return GraphCapacityController(c.mode).select_capacity_for_run(adapter, c.n); }),
                  c.expected);
        // This holds also for rows whose answer is a size not yet prepared.
        EXPECT_TRUE(component.prepare_calls.empty());
    }
}

TEST(GraphCapacityController, FixedCapacityMustBePositive) {
    // Zero is refused like a negative size.
    for (const std::int64_t fixed : {0, -4}) {
        Component component;
        component.fixed = fixed;
        MappedGraphCapacityAdapter adapter = component.adapter();
        const GraphCapacityController controller(GraphCapacityMode::fixed);
        EXPECT_EQ(outcome([&] { return controller.select_capacity_for_run(adapter, 1); }),
                  "fixed graph capacity must be positive");
        // The fixed size is checked even when no request size is known.
        EXPECT_EQ(outcome([&] { return controller.ensure_prepared(adapter, 0); }),
                  "fixed graph capacity must be positive");
        EXPECT_TRUE(component.prepare_calls.empty());
    }
}

TEST(GraphCapacityController, EnsurePreparedPreparesOnlyWhatIsMissing) {
    struct Case {
        const char* name;
        GraphCapacityMode mode;
        Capacities prepared;
        std::int64_t n;  // 0 or less: no request size known yet
        std::string expected;
        Capacities prepare_calls;
    };
    // Without a request size, tiered insists on its base, so 128 is built although 512 exists.
    // Grow and double take the largest prepared graph instead, and grow turns to the base only
    // when there is none. In fixed mode the size is 512 whatever the request, as long as the
    // request fits.
    const std::vector<Case> cases = {
        {"tiered, no size: the base", GraphCapacityMode::tiered, {}, 0, "128", {128}},
        {"tiered, no size: the base even when others exist", GraphCapacityMode::tiered, {512}, -1, "128", {128}},
        {"tiered, no size: base already prepared", GraphCapacityMode::tiered, {128}, 0, "128", {}},
        {"tiered: a prepared one fits", GraphCapacityMode::tiered, {64, 256}, 100, "256", {}},
        {"tiered: a new one is built", GraphCapacityMode::tiered, {64, 256}, 300, "301", {301}},
        {"grow, no size, nothing prepared: the base", GraphCapacityMode::grow, {}, 0, "128", {128}},
        {"grow, no size: the largest prepared", GraphCapacityMode::grow, {64, 256}, 0, "256", {}},
        {"grow: a new one is built", GraphCapacityMode::grow, {64}, 100, "101", {101}},
        {"double, no size: the largest prepared", GraphCapacityMode::double_, {64}, 0, "64", {}},
        {"double: twice the request", GraphCapacityMode::double_, {64}, 100, "201", {201}},
        {"double: too large", GraphCapacityMode::double_, {64}, two_to_62,
         "graph capacity request size is too large to double", {}},
        {"fixed, no size", GraphCapacityMode::fixed, {}, 0, "512", {512}},
        {"fixed, already prepared", GraphCapacityMode::fixed, {512}, 100, "512", {}},
        {"fixed: too large", GraphCapacityMode::fixed, {}, 600, "request exceeds fixed graph capacity", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Component component;
        component.prepared = c.prepared;
        MappedGraphCapacityAdapter adapter = component.adapter();
        EXPECT_EQ(outcome([&] { return GraphCapacityController(c.mode).ensure_prepared(adapter, c.n); }), c.expected);
        // Comparing the whole list also catches a graph prepared twice, or one prepared before a
        // failure.
        EXPECT_EQ(component.prepare_calls, c.prepare_calls);
    }
}

TEST(GraphCapacityController, EnsurePreparedRefusesNonPositiveSelections) {
    for (const std::int64_t base : {0, -5}) {
        Component component;
        component.base = base;
        MappedGraphCapacityAdapter adapter = component.adapter();
        // A request size of 0 makes the base itself the selection, which is how a non-positive
        // size gets this far. It is refused before anything is prepared.
        EXPECT_EQ(outcome([&] { return GraphCapacityController(GraphCapacityMode::tiered).ensure_prepared(adapter, 0); }),
                  "graph capacity selection must be positive");
        EXPECT_TRUE(component.prepare_calls.empty());
    }
}

TEST(GraphCapacityController, RefusedModesAskTheAdapterNothing) {
    // An adapter whose every function is missing would throw std::bad_function_call if asked.
    MappedGraphCapacityAdapter adapter(64, 64, nullptr, nullptr, nullptr);
    // outcome() would not catch std::bad_function_call, so a matching message shows that the mode
    // was refused before any of the adapter's functions ran.
    EXPECT_EQ(outcome([&] { return GraphCapacityController(GraphCapacityMode::unsupported).ensure_prepared(adapter, 10); }),
              "graph capacity mode is unsupported");
    EXPECT_EQ(outcome([&] {
                  return GraphCapacityController(static_cast<GraphCapacityMode>(-1)).ensure_prepared(adapter, 0);
              }),
              "unknown graph capacity mode");
}

TEST(MappedGraphCapacityAdapter, MissingFunctionsThrowWhenUsed) {
    MappedGraphCapacityAdapter adapter(32, 48, nullptr, nullptr, nullptr);
    // Both sizes are plain values and need no function; they differ, so a swap would show.
    EXPECT_EQ(adapter.base_capacity(), 32);
    EXPECT_EQ(adapter.fixed_capacity(), 48);
    EXPECT_THROW(adapter.canonical_capacity_for_request(1), std::bad_function_call);
    EXPECT_THROW(adapter.prepared_capacities(), std::bad_function_call);
    EXPECT_THROW(adapter.prepare_capacity(32), std::bad_function_call);
}

// Has no base, fixed or canonical size of its own: this adapter derives them from its list of
// capacities.
struct Discrete {
    Capacities prepared;
    Capacities prepare_calls;

    // As with Component, the functions capture this, so the struct must outlive the adapter.
    DiscreteGraphCapacityAdapter adapter(Capacities capacities) {
        return DiscreteGraphCapacityAdapter(
            std::move(capacities), [this] { return prepared; },
            [this](std::int64_t c) {
                prepare_calls.push_back(c);
                prepared.push_back(c);
            });
    }
};

TEST(DiscreteGraphCapacityAdapter, OffersOnlyItsConfiguredCapacities) {
    Discrete component;
    // The list is given unsorted and with a duplicate, and the adapter keeps it sorted and unique.
    // Its smallest entry serves as both the base and the fixed size.
    DiscreteGraphCapacityAdapter adapter = component.adapter({512, 128, 512});
    EXPECT_EQ(adapter.capacities(), (Capacities{128, 512}));
    EXPECT_EQ(adapter.base_capacity(), 128);
    EXPECT_EQ(adapter.fixed_capacity(), 128);
    // The canonical size is the smallest configured one that holds the request: 128 still fits
    // 128, while 129 moves up to 512. Above the largest there is no answer.
    const std::vector<std::pair<std::int64_t, std::string>> canonical = {
        {1, "128"},
        {128, "128"},
        {129, "512"},
        {200, "512"},
        {512, "512"},
        {600, "request exceeds configured graph capacity"},
        {0, "graph capacity request size must be positive"},
        {-3, "graph capacity request size must be positive"},
    };
    for (const auto& [n, expected] : canonical) {
        // The init capture gives the lambda a variable of its own, because a structured binding
        // could not be captured by name before C++20.
        EXPECT_EQ(outcome([&, n = n] { return adapter.canonical_capacity_for_request(n); }), expected) << n;
    }
    // The lambda returns 0 because outcome() needs a value to print; a call that did not throw
    // would give "0" and fail the comparison.
    EXPECT_EQ(outcome([&] {
                  // A size between two configured ones is not rounded up to 512 here; preparing
                  // takes exact entries only.
                  adapter.prepare_capacity(300);
                  return 0;
              }),
              "selected graph capacity is not configured");
    EXPECT_EQ(outcome([&] {
                  adapter.prepare_capacity(1024);
                  return 0;
              }),
              "selected graph capacity is not configured");
    // Both refusals came before the component's own function was called.
    EXPECT_TRUE(component.prepare_calls.empty());
    adapter.prepare_capacity(512);
    EXPECT_EQ(component.prepare_calls, (Capacities{512}));
}

TEST(DiscreteGraphCapacityAdapter, RefusesEmptyAndNonPositiveLists) {
    // One bad entry is enough to refuse the whole list, wherever it stands.
    const std::vector<std::pair<Capacities, std::string>> cases = {
        {{}, "discrete graph capacity list must not be empty"},
        {{0, 64}, "discrete graph capacities must be positive"},
        {{64, -3}, "discrete graph capacities must be positive"},
    };
    for (const auto& [capacities, message] : cases) {
        Discrete component;
        EXPECT_EQ(outcome([&, &capacities = capacities] {
                      // The list is checked on construction, so building the adapter already
                      // throws and no other call is needed.
                      component.adapter(capacities);
                      return 0;
                  }),
                  message);
    }
}

TEST(DiscreteGraphCapacityAdapter, DrivenByTheController) {
    Discrete component;
    DiscreteGraphCapacityAdapter adapter = component.adapter({128, 512});
    const GraphCapacityController tiered(GraphCapacityMode::tiered);
    // With no size the base, 128, is built. It then serves 100 without a new graph, and 200 needs
    // 512, which leaves two preparations in all.
    EXPECT_EQ(tiered.ensure_prepared(adapter, 0), 128);
    EXPECT_EQ(tiered.ensure_prepared(adapter, 100), 128);
    EXPECT_EQ(tiered.ensure_prepared(adapter, 200), 512);
    EXPECT_EQ(component.prepare_calls, (Capacities{128, 512}));
    // The adapter's error passes through the controller; the largest graph is not used as a
    // substitute.
    EXPECT_EQ(outcome([&] { return tiered.select_capacity_for_run(adapter, 600); }),
              "request exceeds configured graph capacity");
    // Doubling 300 asks for 600, which no configured graph holds.
    const GraphCapacityController doubling(GraphCapacityMode::double_);
    // A new component is needed because the first one already has 512 prepared, which would serve
    // 300 without any doubling.
    Discrete fresh;
    DiscreteGraphCapacityAdapter small = fresh.adapter({128, 512, 1024});
    // The doubled size 600 goes up to 1024, the first configured one that holds it; 512 would hold
    // the request itself but not twice it.
    EXPECT_EQ(doubling.ensure_prepared(small, 300), 1024);
}

}  // namespace
