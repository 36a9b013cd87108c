#include "LicenseManagerApplication.h"

START_JUCE_APPLICATION (vsk::LicenseManagerApplication)
