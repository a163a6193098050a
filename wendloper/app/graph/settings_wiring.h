#pragma once

namespace wendloper {

class AppServices;

// Registers what the settings and legal documents pages read: the shipped assets and the routes
// to the pages above them (the licence page; the social profile and app invitation pages only
// where those features are installed).
void addSettingsServices(AppServices &services);

} // namespace wendloper
