#pragma once

namespace wendloper {

class AppServices;

// Registers what the contact screens and the chat page reach across screen folders: the report
// dialog for the device card, and the chat page's erasure text.
void addContactScreenHooks(AppServices &services);

} // namespace wendloper
