#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.hpp"

namespace kelvara::test {

// kelvara-meter-sim started with `arguments`, and the device path it prints first.
struct Simulator {
    explicit Simulator(std::vector<std::string> arguments) : process(KELVARA_METER_SIM, arguments) {
        path = process.readLine(std::chrono::seconds(5)).value_or("");
    }
    ChildProcess process;
    std::string path;
};

}  // namespace kelvara::test
