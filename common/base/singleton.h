#pragma once

// One process-wide instance of T, built on first use and destroyed at exit.
// The function-local static makes concurrent first calls safe (C++11 magic statics).
template <class T>
class Singleton {
public:
    static T& instance() {
        static T s_instance;
        return s_instance;
    }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

protected:
    Singleton() = default;
    ~Singleton() = default;
};
