#!/usr/bin/perl
# An application's own client, written by nobody on this project: Perl's
# DBI with DBD::Firebird, connected with ib_charset=UTF8. It writes the rows
# of the tables V and K on one side of a pair of databases and reads a side
# back to compare it with what both sides wrote.
#
#   app_values.pl schema DATABASE
#   app_values.pl write  DATABASE local|remote PHASE
#   app_values.pl check  DATABASE PHASE local|remote|both
#
# The login is APP_USER, its password APP_PASSWORD (from the environment).
# Phase 1 inserts each side's rows. Phase 2 changes each side's copy of the
# other side's rows: every value to the one of the next row (so value to
# NULL, NULL to value and '' to value), and the keyed rows by their keys.
# Phase 3 deletes them by their keys. `check` reads the rows of one side's
# writes (the control, before any replication) or of both, prints each
# value that differs and a last line "checked: N values, D differ"; it
# exits 1 when one differs.
use strict;
use warnings;
use DBI;

my ($mode, $database, @rest) = @ARGV;
die "usage: app_values.pl schema|write|check DATABASE ...\n" unless $mode && $database;

my $dbh = DBI->connect("dbi:Firebird:db=$database;ib_charset=UTF8", $ENV{APP_USER} // 'SYSDBA',
                       $ENV{APP_PASSWORD} // '',
                       {RaiseError => 1, PrintError => 0, AutoCommit => 0, ib_time_all => 'ISO',
                        LongReadLen => 1_000_000, LongTruncOk => 0});

# Texts are UTF-8 bytes (the connection's character set), OCTETS raw bytes.
my @columns = qw(U W M N I BI DB D TS TI BO O);
my $emoji = "\xF0\x9F\x98\x80";
my $japanese = "\xE6\x97\xA5\xE6\x9C\xAC" x 10;    # 20 characters, 60 bytes
my %values = (
  U => ["\xC3\xA9" x 20, '', $japanese, $emoji x 20, "O'Hara \"q\" a\\b %:", '   ', "aaa\xC3\xA9",
        "e\xCC\x81 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xCE\x95\xCE\xBB \xD0\x9A\xD0\xB8"],
  W => ["\xC3\x80\xC3\x89\xC3\x9C" x 10, '', "\xE2\x82\xAC '\"\\%:", '  ', "\xC5\x92uvre \xC5\xBE\xC3\xBF",
        "\xC3\xA9" x 30],
  M => ['', "\xC3\xA9" x 100_000, "two\nlines", $emoji x 3, ' '],
  N => ['99999999999999.9999', '-99999999999999.9999', '-0.0001', '0.0000', '1.5000'],
  I => ['-2147483648', '2147483647', '0'],
  BI => ['9223372036854775807', '-9223372036854775808', '0'],
  DB => [1.7976931348623157e308, -0.0, 4.9406564584124654e-324, 0.1, -1.7976931348623157e308,
         2.2250738585072014e-308, 1 / 3],
  D => ['0001-01-01', '9999-12-31', '2024-02-29'],
  TS => ['2024-02-29 23:59:59.9999', '0001-01-01 00:00:00.0000', '9999-12-31 23:59:59.9999',
         '2000-01-01 12:00:00.0001'],
  TI => ['12:34:56.7891', '00:00:00.0001', '23:59:59.9999', '00:00:00.0000'],
  BO => ['TRUE', 'FALSE'],
  O => ["\xFF\x00\xFE", "\x00\x01", '', "\x00", "\x01\x02\x03\x04\x05\x06\x07\x08", "\x80\x81\x8D\x8F\x90\x9D"],
);
# Eight rows a side, the last with every value NULL; keyed rows of K.
my $rows = 8;
# ('' and ' ' are one key to the engine: only '' is among them.)
my %keys = (local => ['x', '', $japanese, "\xC3\x9Cn\xC3\xAF"], remote => ["O'Hara", $emoji x 2, "a:b", "\xE2\x82\xAC"]);

sub first_id { return $_[0] eq 'local' ? 1 : 101 }
sub other { return $_[0] eq 'local' ? 'remote' : 'local' }

# The value of column $c in row $r (0-based) of a side; undef is NULL.
sub value_at {
  my ($c, $r, $side) = @_;
  return undef if $r == $rows - 1;
  my $list = $values{$c};
  return $list->[($r + ($side eq 'remote' ? 3 : 0)) % @$list];
}

# What the rows of a side's writes hold after a phase: {ID => {column =>
# value}}, and the keyed rows {CODE => NAME}.
sub expected {
  my ($phase, $side) = @_;
  my (%v, %k);
  for my $r (0 .. $rows - 1) {
    # Phase 2 gives each row the values of the next one (the last: the first's).
    my $from = $phase >= 2 ? ($r + 1) % $rows : $r;
    $v{first_id($side) + $r} = {map { $_ => value_at($_, $from, $side) } @columns};
  }
  if ($phase < 3) { $k{$_} = $phase == 1 ? 'n' : 'u' for @{$keys{$side}} }
  return (\%v, \%k);
}

# The SQL of a column's parameter: DBD::Firebird does not bind BOOLEAN.
sub param { return $_[0] eq 'BO' ? 'cast(cast(? as varchar(5)) as boolean)' : '?' }

if ($mode eq 'schema') {
  $dbh->do('create table V (ID integer not null primary key, U varchar(20) character set UTF8, '
           . 'W varchar(30) character set WIN1252, M blob sub_type 1 character set UTF8, N numeric(18,4), '
           . 'I integer, BI bigint, DB double precision, D date, TS timestamp, TI time, BO boolean, '
           . 'O varchar(8) character set OCTETS)');
  $dbh->do('create table K (CODE varchar(20) character set UTF8 not null primary key, NAME varchar(40))');
  $dbh->commit;
} elsif ($mode eq 'write') {
  my ($side, $phase) = @rest;
  die "write: local or remote, and a phase\n" unless $side && $side =~ /^(local|remote)$/ && $phase;
  if ($phase == 1) {
    my $ins = $dbh->prepare('insert into V (ID, ' . join(', ', @columns) . ') values (?, '
                            . join(', ', map { param($_) } @columns) . ')');
    for my $r (0 .. $rows - 1) {
      $ins->execute(first_id($side) + $r, map { value_at($_, $r, $side) } @columns);
    }
    my $key = $dbh->prepare("insert into K (CODE, NAME) values (?, 'n')");
    $key->execute($_) for @{$keys{$side}};
  } elsif ($phase == 2) {
    # The other side's rows, as this side holds them after phase 1.
    my $o = other($side);
    my $upd = $dbh->prepare('update V set ' . join(', ', map { "$_ = " . param($_) } @columns) . ' where ID = ?');
    for my $r (0 .. $rows - 1) {
      my $n = $upd->execute((map { value_at($_, ($r + 1) % $rows, $o) } @columns), first_id($o) + $r);
      die "row " . (first_id($o) + $r) . " is not there\n" unless $n == 1;
    }
    my $key = $dbh->prepare("update K set NAME = 'u' where CODE = ?");
    for my $k (@{$keys{$o}}) {
      die "key " . unpack('H*', $k) . " is not there\n" unless $key->execute($k) == 1;
    }
  } else {
    my $del = $dbh->prepare('delete from K where CODE = ?');
    for my $k (@{$keys{other($side)}}) {
      die "key " . unpack('H*', $k) . " is not there\n" unless $del->execute($k) == 1;
    }
  }
  $dbh->commit;
} elsif ($mode eq 'check') {
  my ($phase, $which) = @rest;
  die "check: a phase, and local, remote or both\n" unless $phase && $which && $which =~ /^(local|remote|both)$/;
  # Only the rows of the sides asked for (the control reads a side's own).
  my (%want, %wantedKeys);
  for my $side ($which eq 'both' ? qw(local remote) : ($which)) {
    my ($v, $k) = expected($phase, $side);
    %want = (%want, %$v);
    %wantedKeys = (%wantedKeys, %$k);
  }
  my $sql = 'select ID, ' . join(', ', map { $_ eq 'BO' ? 'cast(BO as varchar(5))' : $_ } @columns)
            . ' from V order by ID';
  my %got;
  for my $row (@{$dbh->selectall_arrayref($sql)}) {
    my $id = shift @$row;
    $got{$id} = {map { $columns[$_] => $row->[$_] } 0 .. $#columns};
  }
  my ($checked, $differ) = (0, 0);
  # A value as text: NULL, the bytes in hexadecimal, a double's 8 bytes.
  my $show = sub {
    my ($c, $v) = @_;
    return 'NULL' unless defined $v;
    return 'double ' . unpack('H*', pack('d>', $v)) if $c eq 'DB';
    return length($v) > 40 ? length($v) . ' bytes ' . unpack('H*', substr($v, 0, 20)) . '...'
                           : "'" . unpack('H*', $v) . "'";
  };
  my $same = sub {
    my ($c, $a, $b) = @_;
    return !defined $a && !defined $b if !defined $a || !defined $b;
    return pack('d>', $a) eq pack('d>', $b) if $c eq 'DB';
    return $a eq $b;
  };
  for my $id (sort { $a <=> $b } keys %want) {
    for my $c (@columns) {
      ++$checked;
      my $w = $want{$id}{$c};
      if (!exists $got{$id}) {
        ++$differ;
        print "ID=$id $c: no row, wanted ", $show->($c, $w), "\n";
        next;
      }
      my $g = $got{$id}{$c};
      next if $same->($c, $g, $w);
      ++$differ;
      print "ID=$id $c: ", $show->($c, $g), ", wanted ", $show->($c, $w), "\n";
    }
  }
  for my $id (sort { $a <=> $b } keys %got) {
    next if $want{$id};
    ++$differ;
    print "ID=$id: a row nobody wrote\n";
  }
  my %gotKeys = map { $_->[0] => $_->[1] } @{$dbh->selectall_arrayref('select CODE, NAME from K')};
  my %all = (%wantedKeys, %gotKeys);
  for my $k (sort keys %all) {
    ++$checked;
    my ($w, $g) = ($wantedKeys{$k}, $gotKeys{$k});
    next if defined $w && defined $g && $w eq $g;
    ++$differ;
    print "K CODE='", unpack('H*', $k), "': ", defined $g ? "NAME '$g'" : 'no row', ", wanted ",
          defined $w ? "NAME '$w'" : 'no row', "\n";
  }
  print "checked: $checked values, $differ differ\n";
  $dbh->commit;
  $dbh->disconnect;
  exit($differ ? 1 : 0);
} else {
  die "unknown mode $mode\n";
}
$dbh->disconnect;
