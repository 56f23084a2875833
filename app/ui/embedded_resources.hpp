#pragma once
// The edition's web resources and tray artwork, compiled into the program:
// read-only bytes that live as long as the process, each followed by a zero
// byte that its size does not count.

namespace settings::resources {

struct EmbeddedResource {
    const unsigned char* data;
    int size;
};

// PNG, 60 x 60, 8-bit RGBA: the settings page's header.
extern const EmbeddedResource kLogo;
// PNG, 9 x 66, 8-bit RGBA: the tail on the left of the page's note.
extern const EmbeddedResource kSpeechBubble;
// Icon file with one 64 x 64 image of 32 bits per pixel.
extern const EmbeddedResource kFavicon;
// The settings page's XHTML template (UTF-8), with the page's markers.
extern const EmbeddedResource kSettingsTemplate;

// The tray icon's animation: PNG, 32 x 32, 8-bit RGBA. Frame 0 is the idle
// icon; a busy cycle shows frames 1 to 23 and ends on frame 0.
inline constexpr int kTrayFrameCount = 24;
extern const EmbeddedResource kTrayFrames[kTrayFrameCount];

}  // namespace settings::resources
