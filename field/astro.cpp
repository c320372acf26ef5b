/*
 * Computes sun, moon and season times from closed formulas. Instants enter the sky formulas as
 * days since J2000 through toDays, and sun events and seasons return through fromJulian. sunCoords
 * and moonCoords supply the positions behind the altitudes and the moon's light. sunTimes solves
 * for threshold crossings directly, while moonTimes and nextPhase sample at whole hours and look
 * for a change of sign.
 */
#include "field/astro.h"

#include <cmath>

namespace stash::field {

namespace {

using std::acos, std::asin, std::atan2, std::cos, std::sin, std::tan;
using namespace std::chrono;

constexpr double kPi = std::numbers::pi;

double julianCycle(double d, double lw) {
  return std::round(d - kJ0 - lw / (2 * kPi));
}

double approxTransit(double h, double lw, double n) {
  return kJ0 + (h + lw) / (2 * kPi) + n;
}

// Altitude thresholds in degrees with their morning and evening events, in
// the order they are worked out.
struct sunEvent {
  // The sunrise value of -0.833 allows for refraction and the sun's radius, as altitudes refer to
  // its centre.
  double altitude;
  const char* morning;
  const char* evening;
};
constexpr sunEvent kSunEvents[] = {
    {-0.833, "sunrise", "sunset"},           {-6, "civil_dawn", "civil_dusk"},
    {-12, "nautical_dawn", "nautical_dusk"}, {-18, "astronomical_dawn", "astronomical_dusk"},
    {6, "golden_hour_end", "golden_hour"},
};

// Periodic terms A, B, C of the equinox and solstice correction.
struct seasonTerm {
  // a weighs the term, b is its phase in degrees and c its rate in degrees per Julian century.
  double a, b, c;
};
constexpr seasonTerm kSeasonTerms[24] = {
    {485, 324.96, 1934.136},  {203, 337.23, 32964.467}, {199, 342.08, 20.186},
    {182, 27.85, 445267.112}, {156, 73.14, 45036.886},  {136, 171.52, 22518.443},
    {77, 222.54, 65928.934},  {74, 296.72, 3034.906},   {70, 243.58, 9037.513},
    {58, 119.81, 33718.147},  {52, 297.17, 150.678},    {50, 21.02, 2281.226},
    {45, 247.54, 29929.562},  {44, 325.15, 31555.956},  {29, 60.93, 4443.417},
    {18, 155.12, 67555.328},  {17, 288.79, 4562.452},   {16, 198.04, 62894.029},
    {14, 199.76, 31436.921},  {12, 95.39, 14577.848},   {12, 287.11, 31931.756},
    {12, 320.81, 34777.259},  {9, 227.73, 1222.114},    {8, 15.45, 16859.074},
};

// The mean Julian ephemeris date of one season for y = (year - 2000) / 1000.
struct seasonMean {
  const char* name;
  double c0, c1, c2, c3, c4;
};
constexpr seasonMean kSeasonMeans[] = {
    {"march_equinox", 2451623.80984, 365242.37404, 0.05169, -0.00411, -0.00057},
    {"june_solstice", 2451716.56767, 365241.62603, 0.00325, 0.00888, -0.00030},
    {"september_equinox", 2451810.21715, 365242.01767, -0.11575, 0.00337, 0.00078},
    {"december_solstice", 2451900.05952, 365242.74049, -0.06223, -0.00823, 0.00032},
};

// Dynamical minus universal time, taken as a fixed 69 seconds.
constexpr double kDeltaTDays = 0.0007986111111111112;

}  // namespace

double toJulian(Instant t) {
  // floor rounds down before the epoch as well: -1 µs counts as -1 ms, where a plain cast would
  // give 0.
  double ms = static_cast<double>(floor<milliseconds>(t.time_since_epoch()).count());
  return ms / kDayMs - 0.5 + kJ1970;
}

double toDays(Instant t) {
  return toJulian(t) - kJ2000;
}

Instant fromJulian(double j) {
  // Absurd places (a home place far off the globe) give dates the clock
  // cannot hold; they are pinned to its ends rather than overflowing it.
  constexpr double kLimitMs = 9e12;
  double ms = std::round((j + 0.5 - kJ1970) * kDayMs);
  // The negated test also catches NaN, whose conversion to an integer would be undefined. The
  // limit equals 9e18 ns, just under the 64-bit maximum of about 9.22e18.
  if (!(ms > -kLimitMs))
    ms = -kLimitMs;
  if (ms > kLimitMs)
    ms = kLimitMs;
  return Instant{milliseconds{static_cast<long long>(ms)}};
}

double rightAscension(double l, double b) {
  return atan2(sin(l) * cos(kObliquity) - tan(b) * sin(kObliquity), cos(l));
}

double declination(double l, double b) {
  return asin(sin(b) * cos(kObliquity) + cos(b) * sin(kObliquity) * sin(l));
}

double altitudeOf(double h, double phi, double dec) {
  return asin(sin(phi) * sin(dec) + cos(phi) * cos(dec) * cos(h));
}

double eclipticLongitude(double m) {
  double center = kRad * (1.9148 * sin(m) + 0.02 * sin(2 * m) + 0.0003 * sin(3 * m));
  // Adding pi turns the Earth's direction from the sun into the sun's direction from the Earth.
  return m + center + kPerihelion + kPi;
}

double solarMeanAnomaly(double d) {
  return kRad * (357.5291 + 0.98560028 * d);
}

double solarTransitJ(double ds, double m, double l) {
  return kJ2000 + ds + 0.0053 * sin(m) - 0.0069 * sin(2 * l);
}

double hourAngle(double h, double phi, double dec) {
  // The quotient is the cosine of the hour angle. On the globe, above 1 the sun stays below h all
  // day and under -1 it stays above; acos then gives NaN, which sunTimes skips.
  return acos((sin(h) - sin(phi) * sin(dec)) / (cos(phi) * cos(dec)));
}

double siderealTime(double d, double lw) {
  return kRad * (280.16 + 360.9856235 * d) - lw;
}

double astroRefraction(double h) {
  // Below the horizon the value for h = 0 is used, about 0.0084 rad; the inner denominator would
  // reach zero at h = -0.08901179.
  if (h < 0)
    h = 0;
  return 0.0002967 / tan(h + 0.00312536 / (h + 0.08901179));
}

sunCoord sunCoords(double d) {
  double m = solarMeanAnomaly(d);
  double l = eclipticLongitude(m);
  // sunCoord lists dec first, moonCoord ra first. All are doubles, so a swapped order would still
  // compile.
  return {declination(l, 0), rightAscension(l, 0)};
}

moonCoord moonCoords(double d) {
  double l0 = kRad * (218.316 + 13.176396 * d);
  double m = kRad * (134.963 + 13.064993 * d);
  double f = kRad * (93.272 + 13.22935 * d);
  double l = l0 + 0.10976375665792339 * sin(m);
  double b = 0.08950048404226922 * sin(f);
  return {rightAscension(l, b), declination(l, b), 385001 - 20905 * cos(m)};
}

std::map<std::string, Instant> sunTimes(Instant t, double lat, double lon) {
  double lw = -kRad * lon, phi = kRad * lat, d = toDays(t);
  // Picks the transit nearest t. For 2024-06-21T10:00Z at longitude 4.89, d is 8937.917, n is 8938
  // and ds is 8937.987; solarTransitJ then refines that to 11:43:32 UTC.
  double n = julianCycle(d, lw);
  double ds = approxTransit(0, lw, n);
  double m = solarMeanAnomaly(ds), l = eclipticLongitude(m), dec = declination(l, 0);
  double jnoon = solarTransitJ(ds, m, l);
  std::map<std::string, Instant> out;
  out["solar_noon"] = fromJulian(jnoon);
  out["nadir"] = fromJulian(jnoon - 0.5);
  for (const auto& e : kSunEvents) {
    double w = hourAngle(e.altitude * kRad, phi, dec);
    if (std::isnan(w))
      continue;
    double jset = solarTransitJ(approxTransit(w, lw, n), m, l);
    // Sunrise mirrors sunset around solar noon, both using the sun's position at ds.
    double jrise = jnoon - (jset - jnoon);
    out[e.evening] = fromJulian(jset);
    out[e.morning] = fromJulian(jrise);
  }
  return out;
}

double sunAltitude(Instant t, double lat, double lon) {
  double d = toDays(t), lw = -kRad * lon;
  sunCoord c = sunCoords(d);
  return altitudeOf(siderealTime(d, lw) - c.ra, kRad * lat, c.dec);
}

double moonAltitude(Instant t, double lat, double lon) {
  double d = toDays(t), lw = -kRad * lon;
  moonCoord c = moonCoords(d);
  double h = altitudeOf(siderealTime(d, lw) - c.ra, kRad * lat, c.dec);
  return h + astroRefraction(h);
}

moonLight moonIllumination(Instant t) {
  double d = toDays(t);
  sunCoord s = sunCoords(d);
  moonCoord m = moonCoords(d);
  double dra = s.ra - m.ra;
  double psi = acos(sin(s.dec) * sin(m.dec) + cos(s.dec) * cos(m.dec) * cos(dra));
  double inc = atan2(kSunDistanceKm * sin(psi), m.distKm - kSunDistanceKm * cos(psi));
  double angle =
      atan2(cos(s.dec) * sin(dra), sin(s.dec) * cos(m.dec) - cos(s.dec) * sin(m.dec) * cos(dra));
  double sign = angle < 0 ? -1 : 1;
  // inc runs from pi at new moon to 0 at full moon. A negative angle means waxing, so inc = pi/2
  // gives phase 0.25 then and 0.75 when waning.
  return {(1 + cos(inc)) / 2, 0.5 + 0.5 * inc * sign / kPi};
}

const char* phaseName(double p) {
  // New moon spans the wrap from 1 to 0. Each main phase reaches 0.0339 to either side of its
  // centre, about one day.
  if (p < 0.0339 || p > 0.9661)
    return "New moon";
  if (p < 0.2161)
    return "Waxing crescent";
  if (p < 0.2839)
    return "First quarter";
  if (p < 0.4661)
    return "Waxing gibbous";
  if (p < 0.5339)
    return "Full moon";
  if (p < 0.7161)
    return "Waning gibbous";
  if (p < 0.7839)
    return "Last quarter";
  return "Waning crescent";
}

moonRiseSet moonTimes(Instant t0, double lat, double lon) {
  auto alt = [&](int h) { return moonAltitude(t0 + hours{h}, lat, lon) - kMoonHorizon; };
  double h0 = alt(0), rise = 0, set = 0, ye = 0;
  bool haveRise = false, haveSet = false;
  for (int i = 1; i <= 24; i += 2) {
    double h1 = alt(i), h2 = alt(i + 1);
    // A parabola through (-1, h0), (0, h1), (1, h2) and its roots in [-1, 1].
    double a = (h0 + h2) / 2 - h1, b = (h2 - h0) / 2;
    double xe = -b / (2 * a);
    ye = (a * xe + b) * xe + h1;
    double disc = b * b - 4 * a * h1;
    int roots = 0;
    double x1 = 0, x2 = 0;
    if (disc >= 0) {
      double dx = std::sqrt(disc) / (std::fabs(a) * 2);
      x1 = xe - dx;
      x2 = xe + dx;
      if (std::fabs(x1) <= 1)
        roots++;
      if (std::fabs(x2) <= 1)
        roots++;
      // If the only root inside the window is the later one, it moves to x1, which the single-root
      // case reads.
      if (x1 < -1)
        x1 = x2;
    }
    if (roots == 1) {
      // Starting below the horizon, a lone crossing is a rise. A crossing 22.407 hours after t0
      // has i = 23 and x1 = -0.593.
      if (h0 < 0) {
        rise = i + x1;
        haveRise = true;
      } else {
        set = i + x1;
        haveSet = true;
      }
    } else if (roots == 2) {
      // A vertex below zero means the moon dips under the horizon, so it sets at x1 and rises at
      // x2; otherwise it rises first.
      rise = i + (ye < 0 ? x2 : x1);
      set = i + (ye < 0 ? x1 : x2);
      haveRise = haveSet = true;
    }
    if (haveRise && haveSet)
      break;
    // The window's last sample opens the next one, so windows join without a gap.
    h0 = h2;
  }
  moonRiseSet out;
  auto later = [&](double h) { return t0 + nanoseconds{static_cast<long long>(h * 3600e9)}; };
  if (haveRise)
    out.rise = later(rise);
  if (haveSet)
    out.set = later(set);
  if (!haveRise && !haveSet) {
    if (ye > 0)
      out.alwaysUp = true;
    else
      out.alwaysDown = true;
  }
  return out;
}

std::optional<Instant> nextPhase(Instant start, double target) {
  std::optional<double> prev;
  for (int k = 0; k < 744; k++) {
    Instant t = start + hours{k};
    // Signed distance to target within [-0.5, 0.5): for target 0, phase 0.98 gives -0.02 and 0.01
    // gives 0.01. The wrap on the far side jumps from plus to minus, so it never looks like a
    // passage.
    double e = std::fmod(moonIllumination(t).phase - target + 1.5, 1.0) - 0.5;
    if (prev && e >= 0 && *prev < 0)
      return t;
    prev = e;
  }
  return std::nullopt;
}

std::map<std::string, Instant> seasons(int year) {
  double y = (year - 2000) / 1000.0;
  std::map<std::string, Instant> out;
  for (const auto& s : kSeasonMeans) {
    // For 2024, y is 0.024 and the March mean is 2460389.62685, or 03:02 on the 20th; the periodic
    // terms and the 69 seconds move it to 03:06:35 UTC.
    double j0 = s.c0 + s.c1 * y + s.c2 * y * y + s.c3 * y * y * y + s.c4 * y * y * y * y;
    double t = (j0 - kJ2000) / 36525;
    double w = kRad * (35999.373 * t - 2.47);
    double dl = 1 + 0.0334 * cos(w) + 0.0007 * cos(2 * w);
    double sum = 0;
    for (const auto& p : kSeasonTerms)
      sum += p.a * cos(kRad * (p.b + p.c * t));
    out[s.name] = fromJulian(j0 + 0.00001 * sum / dl - kDeltaTDays);
  }
  return out;
}

}  // namespace stash::field
