/*
 * Keeps decoded copies of argv and a null-ended array of pointers into them.
 */
#include "DecodedArguments.h"

#include "Utf8.h"

namespace vsk
{

DecodedArguments::DecodedArguments (int argc, const char* const* argv)
{
    for (int i = 0; i < argc; ++i)
        texts.push_back (Utf8::decode (argv[i]).toStdString());
    // Taken only once texts has stopped growing, so no reallocation moves the strings.
    for (const auto& text : texts)
        pointers.push_back (text.c_str());
    pointers.push_back (nullptr);
}

} // namespace vsk
