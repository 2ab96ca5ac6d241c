// Opening and closing the repository data base.
#pragma once

// Closes the data base when one is open (rolling back an open transaction);
// 1 when nothing was open or the close succeeded, 0 when the close failed.
int dbs_close(void);
