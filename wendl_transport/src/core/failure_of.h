#pragma once

#include <QCoro/QCoroTask>

#include <exception>

namespace wendl {

// The error a step ended with, or none, kept as a value (a task cannot carry an exception_ptr).
struct Failure {
    std::exception_ptr error;
};

// The failure of `task`: for a clean-up step whose error ranks after an earlier one.
inline QCoro::Task<Failure> failureOf(QCoro::Task<> task)
{
    Failure failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure.error = std::current_exception();
    }
    co_return failure;
}

} // namespace wendl
