#pragma once

// The event loop of a fuzz target whose stacks live for the whole process, made once before the
// first of them.

#include <QCoreApplication>

#include <string>

namespace wendl::fuzz {

// The one object of `Site` for the process, built on first use after the application `name`.
template<typename Site>
Site &processSite(const char *name)
{
    static std::string program = name;
    static int argc = 1;
    static char *argv[] = {program.data(), nullptr};
    static QCoreApplication application(argc, argv);
    static Site instance;
    return instance;
}

} // namespace wendl::fuzz
