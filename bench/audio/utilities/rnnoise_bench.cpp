/*
 * Times building a graph and running it once at full capacity, for four capacities that share one
 * loaded model.
 */
#include "engine/audio/utilities/rnnoise/rnnoise_graphs.h"
#include "engine/audio/utilities/rnnoise/rnnoise_model.h"
#include <chrono>
#include <cstdio>
using namespace engine::audio;
int main(int argc, char** argv) {
    auto model = RnnoiseModel::load_from_safetensors(argv[1]);
    for (int cap : {10, 20, 40, 64}) {
        auto t0 = std::chrono::steady_clock::now();
        RnnoiseSequenceGraph g(*model.weights(), cap);
        // The run time counted from here also includes creating the state and filling the input.
        auto t1 = std::chrono::steady_clock::now();
        RnnoiseSequenceState s(model.weights()->config);
        // 65 floats per step: cap 10 gives 650.
        std::vector<float> f(cap * 65, 0.1f);
        g.run(f.data(), cap, s);
        auto t2 = std::chrono::steady_clock::now();
        std::printf("cap %d build %.1f ms run %.1f ms\n", cap, std::chrono::duration<double, std::milli>(t1 - t0).count(), std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
}
