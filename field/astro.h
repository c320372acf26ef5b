#pragma once
// Low-precision closed formulas for the sun and the moon, in 64-bit floating
// point with angles in radians, and the equinoxes and solstices after Meeus
// (Astronomical Algorithms, chapter 27). Pure functions: no state, no errors.
// The almanac's answers must agree with these formulas exactly, so they are
// kept as written rather than made more precise.

#include <chrono>
#include <map>
#include <numbers>
#include <optional>
#include <string>

#include "field/calendar.h"

namespace stash::field {

inline constexpr double kRad = std::numbers::pi / 180;
inline constexpr double kJ1970 = 2440588;
inline constexpr double kJ2000 = 2451545;
inline constexpr double kJ0 = 0.0009;  // transit offset, days
inline constexpr double kDayMs = 86400000;
inline constexpr double kObliquity = 0.4090999406797149;      // 23.4397°
inline constexpr double kPerihelion = 1.796593062783907;      // 102.9372°
inline constexpr double kMoonHorizon = 0.002321287905152458;  // 0.133°
inline constexpr double kSunDistanceKm = 149598000;

// Julian date of an instant, from its whole milliseconds since the epoch.
double toJulian(Instant t);
// Days since J2000.
double toDays(Instant t);
// The instant of a Julian date, rounded to the nearest millisecond.
Instant fromJulian(double j);

double rightAscension(double l, double b);
double declination(double l, double b);
double altitudeOf(double hourAngle, double lat, double dec);
double eclipticLongitude(double meanAnomaly);
double solarMeanAnomaly(double d);
double solarTransitJ(double ds, double meanAnomaly, double eclipticLong);
// Not a number when the sun never reaches altitude h that day.
double hourAngle(double h, double lat, double dec);
// Grows with eastern longitude; lw is the western longitude in radians.
double siderealTime(double d, double lw);
double astroRefraction(double h);

struct sunCoord {
  double dec = 0, ra = 0;
};
sunCoord sunCoords(double d);

struct moonCoord {
  double ra = 0, dec = 0, distKm = 0;
};
moonCoord moonCoords(double d);

// Event name ("sunrise", "civil_dusk", "solar_noon", ...) to instant for the
// solar day around t. Events the sun does not reach are absent.
std::map<std::string, Instant> sunTimes(Instant t, double lat, double lon);
// The sun's geometric altitude (no refraction) at t.
double sunAltitude(Instant t, double lat, double lon);

// The moon's apparent altitude, refraction included.
double moonAltitude(Instant t, double lat, double lon);

struct moonLight {
  double fraction = 0;  // illuminated, 0..1
  double phase = 0;     // 0 new, 0.25 first quarter, 0.5 full, 0.75 last quarter
};
moonLight moonIllumination(Instant t);
const char* phaseName(double phase);

struct moonRiseSet {
  std::optional<Instant> rise, set;
  bool alwaysUp = false, alwaysDown = false;  // only when neither was found
};
// Searches the 24 hours from t0 in two-hour steps.
moonRiseSet moonTimes(Instant t0, double lat, double lon);

// The first whole hour from start, within 31 days, at which the phase passes
// target (0 new, 0.5 full); none when it does not within the window.
std::optional<Instant> nextPhase(Instant start, double target);

// "march_equinox", "june_solstice", "september_equinox", "december_solstice".
std::map<std::string, Instant> seasons(int year);

}  // namespace stash::field
