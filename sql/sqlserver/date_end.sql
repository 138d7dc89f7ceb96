-- The end date of promotions and news items, in the CONFIG database: the last day an item
-- is shown to visitors (NULL: no end). Without the column the website starts, says once
-- in its log that items are shown without an end date, and staff cannot set one.
--
-- Run once with sqlcmd as a login that may alter tables in CONFIG:
--   sqlcmd -S HOST -U sa -f 65001 -d CONFIG -i sql/sqlserver/date_end.sql
-- Running it again changes nothing. The website's login needs no new permission beyond
-- the SELECT and UPDATE it has on the table.
IF COL_LENGTH(N'dbo.NEWQZT_PROMOTION_NEWS', N'PN_DATE_END') IS NULL
ALTER TABLE dbo.NEWQZT_PROMOTION_NEWS ADD PN_DATE_END date NULL;
GO
