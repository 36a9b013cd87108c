// Runs one SecureStore operation in a process of its own, so that a test can give it an
// environment of its choosing: libsecret keeps the first bus connection a process makes.
//
// Usage: vsk_secure_store_probe store TOKEN | erase
// Prints "result=1" or "result=0", "ms=" with the operation's duration and, for store,
// "error=" with its error text, one per line. Never prints the token.

#include "SecureStore.h"

#include <iostream>

int main (int argc, char** argv)
{
    const juce::String operation = argc > 1 ? argv[1] : "";
    if (! ((operation == "store" && argc == 3) || (operation == "erase" && argc == 2)))
    {
        std::cerr << "usage: vsk_secure_store_probe store TOKEN | erase\n";
        return 2;
    }

    juce::String error;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const bool result = operation == "store" ? vsk::SecureStore::store (juce::String::fromUTF8 (argv[2]), error)
                                             : vsk::SecureStore::erase();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;

    std::cout << "result=" << (result ? 1 : 0) << '\n'
              << "ms=" << juce::roundToInt (elapsed) << '\n'
              << "error=" << error.toStdString() << '\n';
    return 0;
}
