#pragma once

#include "MacPlatform.h"

#include <mutex>

namespace vsk::test
{

// While it exists, platform() is this object: the native platform in every respect, except
// that the test says which applications are running (the native one never reports any here,
// so without it the questions about running audio applications could not be reached), may
// put another removal helper in place of the one this build fixed (a missing or damaged one),
// and may give the vendor other namespaces of package ids than the one the tests build with.
class ScopedPlatform : public MacPlatform
{
public:
    ScopedPlatform() { substitutePlatform (this); }
    ~ScopedPlatform() override { substitutePlatform (nullptr); }

    // Process names as the system would list them (for example "reaper.exe").
    void setRunning (const juce::StringArray& names)
    {
        const std::lock_guard<std::mutex> held (lock);
        running = names;
    }

    // Empty: the build's own helper again.
    void setRemovalHelper (const juce::String& path)
    {
        const std::lock_guard<std::mutex> held (lock);
        helper = path;
    }

    // Empty: the build's own namespaces again.
    void setReceiptNamespaces (const juce::StringArray& namespaces)
    {
        const std::lock_guard<std::mutex> held (lock);
        vendorNamespaces = namespaces;
    }

    // How many times anyone asked which applications run.
    int queries() const
    {
        const std::lock_guard<std::mutex> held (lock);
        return asked;
    }

    juce::StringArray runningApplications (const juce::StringArray& names) override
    {
        const std::lock_guard<std::mutex> held (lock);
        ++asked;
        juce::StringArray found;
        for (const auto& name : running)
            if (names.contains (name))
                found.add (name);
        return found;
    }

protected:
    juce::String removalHelper() const override
    {
        const std::lock_guard<std::mutex> held (lock);
        return helper.isNotEmpty() ? helper : MacPlatform::removalHelper();
    }

    juce::StringArray receiptNamespaces() const override
    {
        const std::lock_guard<std::mutex> held (lock);
        return vendorNamespaces.isEmpty() ? MacPlatform::receiptNamespaces() : vendorNamespaces;
    }

private:
    mutable std::mutex lock;
    juce::String helper;
    juce::StringArray vendorNamespaces;
    juce::StringArray running;
    int asked = 0;

    JUCE_DECLARE_NON_COPYABLE (ScopedPlatform)
};

} // namespace vsk::test
