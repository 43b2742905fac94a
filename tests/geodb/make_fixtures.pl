#!/usr/bin/perl
# Writes the lookup tests' MaxMind DB files into the directory given, from the
# known records below (the tests assert these same values).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $dir = shift or die "usage: $0 DIR\n";

my %types = (
  city                           => 'map',
  continent                      => 'map',
  country                        => 'map',
  location                       => 'map',
  postal                         => 'map',
  names                          => 'map',
  subdivisions                   => ['array', 'map'],
  en                             => 'utf8_string',
  de                             => 'utf8_string',
  code                           => 'utf8_string',
  iso_code                       => 'utf8_string',
  time_zone                      => 'utf8_string',
  latitude                       => 'double',
  longitude                      => 'double',
  autonomous_system_number       => 'uint32',
  autonomous_system_organization => 'utf8_string',
  country_code                   => 'utf8_string',
  state1                         => 'utf8_string',
  state2                         => 'utf8_string',
  postcode                       => 'utf8_string',
  timezone                       => 'utf8_string',
  unrelated                      => 'utf8_string',
);

sub write_db {
  my ($file, $ip_version, $type, $overrides, @networks) = @_;
  my %db_types = (%types, %$overrides);
  my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => $ip_version,
    record_size              => 24,
    database_type            => $type,
    languages                => ['en'],
    description              => { en => "geotrace test data: $type" },
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $db_types{ $_[0] } },
  );
  while (@networks) {
    my ($network, $record) = splice @networks, 0, 2;
    $tree->insert_network($network, $record);
  }
  open my $fh, '>:raw', "$dir/$file" or die "$dir/$file: $!\n";
  $tree->write_tree($fh);
  close $fh or die "$dir/$file: $!\n";
}

# A string the writer stores verbatim; patched afterwards into bytes that are
# not UTF-8, which no writer would produce but a damaged file may hold.
my $bad_utf8_marker = 'BADUTF8MARK';

write_db('city.mmdb', 6, 'GeoLite2-City', {},
  '8.8.8.0/24' => {
    continent    => { code => 'NA', names => { en => 'North America' } },
    country      => { iso_code => 'US', names => { en => 'United States', de => 'USA' } },
    subdivisions => [ { iso_code => 'CA', names => { en => 'California' } } ],
    city         => { names => { en => 'Mountain View' } },
    postal       => { code => '94035' },
    location     => { time_zone => 'America/Los_Angeles', latitude => 37.386, longitude => -122.0838 },
  },
  # Only a country code: the name comes from iso-codes. A latitude without
  # its longitude is no place.
  '81.2.69.0/24' => { country => { iso_code => 'DE' }, location => { latitude => 51.5 } },
  # Quotes, backslash, controls and bytes that are not UTF-8.
  '198.18.5.0/24' => {
    country => { names => { en => "Odd \"quoted\" \\ name\x01\x1f" } },
    city    => { names => { en => "x${bad_utf8_marker}y" } },
  },
  '2a00:1450::/32' => {
    continent => { names => { en => 'Europe' } },
    country   => { iso_code => 'IE', names => { en => 'Ireland' } },
    city      => { names => { en => 'Dublin' } },
  },
);

write_db('asn.mmdb', 6, 'GeoLite2-ASN', {},
  '8.8.8.0/24'     => { autonomous_system_number => 15169, autonomous_system_organization => 'Google LLC' },
  '81.2.69.0/24'   => { autonomous_system_number => 20712 },
  '2a00:1450::/32' => { autonomous_system_number => 15169, autonomous_system_organization => 'Google LLC' },
);

# DB-IP stores its coordinates as 32-bit floats.
write_db('dbip.mmdb', 4, 'DBIP-City-Lite', { city => 'utf8_string', latitude => 'float',
                                             longitude => 'float' },
  '1.1.1.0/24' => {
    country_code => 'AU', state1 => 'New South Wales', state2 => '', city => 'Sydney',
    postcode => '2000', timezone => 'Australia/Sydney', latitude => -33.8688,
    longitude => 151.209,
  },
  '8.8.8.0/24' => {
    country_code => 'US', state1 => 'California', city => 'Somewhere Else', postcode => '',
    timezone => '', latitude => 37.4, longitude => -122.1,
  },
  # Beyond the range of a latitude: no place.
  '5.5.6.0/24' => { country_code => 'CH', latitude => 95, longitude => 8.5 },
  '5.5.5.0/24' => { country_code => 'KR', city => '', state1 => '' },
);

# Wrong schema: maps that hold none of the fields the service reads.
write_db('unrelated.mmdb', 4, 'Unrelated', {}, '1.1.1.0/24' => { unrelated => 'x' });

sub slurp {
  my ($path) = @_;
  open my $in, '<:raw', $path or die "$path: $!\n";
  local $/;
  return scalar <$in>;
}

sub spit {
  my ($path, $bytes) = @_;
  open my $out, '>:raw', $path or die "$path: $!\n";
  print $out $bytes;
  close $out or die "$path: $!\n";
}

my $city = slurp("$dir/city.mmdb");
my $patched = "\xFF\xC3(\xED\xA0\x80\xF8\x80\x80\xC0\xAF";
die "marker and patch differ in length\n" if length($patched) != length($bad_utf8_marker);
$city =~ s/\Q$bad_utf8_marker\E/$patched/ or die "marker not found in city.mmdb\n";
spit("$dir/city.mmdb", $city);

# Records that are not maps: the writer only writes maps, so the map's control
# byte (type 7, one pair) becomes that of a one-byte string.
my $not_maps = slurp("$dir/unrelated.mmdb");
$not_maps =~ s/\xE1(\x49unrelated)/\x41$1/ or die "record not found in unrelated.mmdb\n";
spit("$dir/not-maps.mmdb", $not_maps);
