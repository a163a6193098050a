#pragma once

namespace wendloper {

class AppServices;

// Pushes the own profile page over the registry's social profile feature; nothing without one.
void openSocialProfilePage(AppServices &services);

} // namespace wendloper
