#pragma once
// A pass_persist responder for the private snmpd, written next to its
// configuration at start: a large table for table walks.

// Table root .1.3.6.1.4.1.8072.9999.9; entry .1.3.6.1.4.1.8072.9999.9.1.1.
inline constexpr const char* kBigTableRoot = ".1.3.6.1.4.1.8072.9999.9";
inline constexpr const char* kBigTableEntry = ".1.3.6.1.4.1.8072.9999.9.1.1";
inline constexpr const char* kBigTableScript = R"PERL(#!/usr/bin/perl
# A pass_persist responder for snmpd: a table of N rows (first argument,
# default 10000) and three columns under .1.3.6.1.4.1.8072.9999.9.1.1:
# column 1 INTEGER row, column 2 STRING "row-<row>" followed by as many
# "v" as the second argument says (default none), column 3 Counter32
# row * 7. Next instances are computed, not searched, so a walk costs the
# same at every row.
use strict;
use warnings;

my $rows = $ARGV[0] // 10000;
my $padding = 'v' x ($ARGV[1] // 0);
my @entry = (1, 3, 6, 1, 4, 1, 8072, 9999, 9, 1, 1);
my $base = '.' . join('.', @entry);
my $columns = 3;
$| = 1;

sub cell {
    my ($column, $row) = @_;
    my $oid = "$base.$column.$row";
    return "$oid\ninteger\n$row\n" if $column == 1;
    return "$oid\nstring\nrow-$row$padding\n" if $column == 2;
    return "$oid\ncounter\n" . ($row * 7) . "\n";
}

# The cell after `oid`, or undef past the table.
sub after {
    my @oid = grep { length } split /\./, shift;
    for my $i (0 .. $#entry) {
        return (1, 1) if $i > $#oid;
        return (1, 1) if $oid[$i] < $entry[$i];
        return () if $oid[$i] > $entry[$i];
    }
    my @rest = @oid[@entry .. $#oid];
    return (1, 1) if !@rest || $rest[0] < 1;
    my ($column, $row) = ($rest[0], $rest[1]);
    return () if $column > $columns;
    return ($column, 1) if !defined $row || $row < 1;
    $row += 1;
    return ($column, $row) if $row <= $rows;
    return $column < $columns ? ($column + 1, 1) : ();
}

while (my $command = <STDIN>) {
    chomp $command;
    if ($command eq 'PING') {
        print "PONG\n";
    } elsif ($command eq 'get' || $command eq 'getnext') {
        my $oid = <STDIN>;
        last unless defined $oid;
        chomp $oid;
        my @cell;
        if ($command eq 'get') {
            @cell = ($1, $2) if $oid =~ /^\Q$base\E\.(\d+)\.(\d+)$/ && $1 >= 1 && $1 <= $columns && $2 >= 1 && $2 <= $rows;
        } else {
            @cell = after($oid);
        }
        print @cell ? cell(@cell) : "NONE\n";
    } elsif ($command eq 'set') {
        <STDIN>;
        <STDIN>;
        print "not-writable\n";
    } elsif ($command eq '') {
        last;
    }
}
)PERL";
