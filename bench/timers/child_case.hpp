#pragma once

#include <functional>
#include <string>

#include "figures.hpp"
#include "platform/error.hpp"

namespace timerbench {

// Runs `work` in a child process of its own, so that every case starts from an empty heap and
// its CPU time and resident memory are its alone. The child's standard output, where the
// service logs, goes to `log_path`. The caller must have no threads of its own: the child is
// forked without exec. An exception in `work` or an abnormal end is the error.
ondrel::Result<Figures> run_in_child(const std::string& log_path,
                                     const std::function<Figures()>& work);

}  // namespace timerbench
