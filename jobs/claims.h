// claims.h: the run's record of the destinations that update copies have claimed (claims.cpp).
#pragma once

#include "common/uptree.h"

struct DestinationClaim;

// Set up before the first worker starts, released after the last one has ended.
void InitDestinationClaims(void);
void ReleaseDestinationClaims(void);

// Claims the destination of a file under -u, before it is compared. Waits while an earlier claim
// of a path that differs only in letter case has not ended. Returns NULL when the file must be
// left alone: such an earlier claim wrote its destination or found it equal, and this path
// reaches that file as well; also when no memory could be had to record the claim.
DestinationClaim *ClaimDestination(const char *path);

// Records that the claiming job has ended, and whether its destination now holds its source's
// content (copied, or found equal).
void FinishClaim(DestinationClaim *claim, BOOL written);
