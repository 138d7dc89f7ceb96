-- Demo data of the website's content database CONFIG: the status and type codes, and
-- promotions and news items in every status, open ('O') and closed ('C').
-- Run on the CONFIG database after its schema (see README.md in this folder). Plain
-- INSERTs that SQLite and SQL Server (run in the CONFIG database) both accept; PN_ID is
-- left to the database, so the rows get the ids 1, 2, 3... in the order written here.

-- Content status codes. 'P' marks a promotion; 'PN', 'S' and 'ON' are the news statuses.
INSERT INTO NEWQZT_PN_STATUS (PNS_STATUS, PNS_STATUSNAME) VALUES
  ('P', 'โปรโมชั่น'),
  ('PN', 'ข่าวประชาสัมพันธ์'),
  ('S', 'ข่าวกิจกรรมเพื่อสังคม'),
  ('ON', 'ข่าวกิจกรรมออนไลน์');

-- News type codes.
INSERT INTO NEWQZT_PN_TYPE (PNT_TYPE, PNT_TYPENAME) VALUES
  ('N', 'ข่าวทั่วไป'),
  ('E', 'กิจกรรมและอีเวนต์'),
  ('M', 'รถรุ่นใหม่'),
  ('SV', 'บริการหลังการขาย'),
  ('J', 'ร่วมงานกับเรา');

-- Promotions: one row per image, as the promotion form saves them. Row 6 was saved by a
-- user name that is no longer in the employee table; row 7 predates the date and time
-- fields and has neither.
INSERT INTO NEWQZT_PROMOTION_NEWS (PN_NAME, PN_IMG_1, PN_DATE, PN_TIME, PN_STATUS, PN_STATUSCLOSE, US_NAME) VALUES
  ('ฮอนด้า คลิก 160 ดาวน์เริ่มต้น 0 บาท ผ่อนเริ่มต้น 1,990 บาท', 'demo_promotion_01.svg', '2025-01-06', '09:00:00', 'P', 'C', 'demo'),
  ('ยามาฮ่า แกรนด์ ฟีลาโน่ ไฮบริด ฟรีประกันภัยชั้น 1 นาน 1 ปี', 'demo_promotion_02.svg', '2025-02-14', '10:30:00', 'P', 'O', 'suda'),
  ('เวฟ 110i ออกรถวันนี้ รับหมวกกันน็อกและเสื้อกันฝน', 'demo_promotion_03.svg', '2025-03-01', '08:30:00', 'P', 'O', 'demo'),
  ('ตรวจเช็กสภาพรถฟรี 20 รายการ ทุกสาขาช่วงสงกรานต์', 'demo_promotion_04.svg', '2025-04-05', '08:00:00', 'P', 'O', 'wichai'),
  ('เอ็นแม็กซ์ 155 ดอกเบี้ย 0% นาน 12 เดือน', 'demo_promotion_05.svg', '2025-05-02', '13:15:00', 'P', 'O', 'suda'),
  ('ลดราคาอะไหล่แท้และน้ำมันเครื่อง 15% สำหรับสมาชิก', 'demo_promotion_06.svg', '2024-11-20', '11:00:00', 'P', 'C', 'olduser'),
  ('โปรโมชั่นต้อนรับเปิดสาขาใหม่ รับส่วนลดค่าแรง 50%', 'demo_promotion_07.svg', NULL, NULL, 'P', 'C', 'demo'),
  ('เวสป้า พรีมาเวร่า แลกรถเก่ารับส่วนลดสูงสุด 10,000 บาท', 'demo_promotion_08.svg', '2025-06-10', '09:45:00', 'P', 'O', 'kittisak');

-- News items, each with up to four images (empty text where there is none).
INSERT INTO NEWQZT_PROMOTION_NEWS (PN_NAME, PN_DETAIL, PN_IMG_1, PN_DATE, PN_TIME, PN_ALLDETAIL_1, PN_STATUS, PN_TYPE,
    PN_IMG_2, PN_IMG_3, PN_IMG_4, PN_ALLDETAIL_2, PN_ALLDETAIL_3, PN_ALLDETAIL_4, PN_STATUSCLOSE, US_NAME,
    US_NAMEEDIT, PN_DATEEDIT, PN_TIMEEDIT) VALUES
  ('ซาร์โว มอเตอร์ เปิดสาขาใหม่ที่ลำลูกกา',
   'พบกับโชว์รูมและศูนย์บริการครบวงจรแห่งใหม่ของเรา',
   'demo_news_01.svg', '2025-01-15', '10:00:00',
   'ซาร์โว มอเตอร์ เปิดสาขาลำลูกกา จังหวัดปทุมธานี อย่างเป็นทางการ พร้อมโชว์รูมรถจักรยานยนต์ทุกยี่ห้อ',
   'PN', 'N', 'demo_news_01b.svg', '', '',
   'ภายในงานมีกิจกรรมทดลองขับและของที่ระลึกสำหรับลูกค้าที่มาร่วมงาน',
   'เปิดบริการทุกวัน เวลา 08.00 - 18.00 น.', '', 'O', 'demo', NULL, NULL, NULL),
  ('แนะนำฮอนด้า PCX160 โฉมใหม่ 2025',
   'สีใหม่ ระบบ ABS และกล่องเก็บของที่ใหญ่ขึ้น',
   'demo_news_02.svg', '2025-02-03', '14:30:00',
   'ฮอนด้า PCX160 โฉมใหม่มาพร้อมไฟหน้า LED และระบบกุญแจรีโมต',
   'PN', 'M', '', '', '', '', '', '', 'O', 'suda', 'demo', '2025-02-05', '09:12:40'),
  ('ประกาศวันหยุดเทศกาลสงกรานต์',
   'ทุกสาขาปิดทำการวันที่ 13-15 เมษายน',
   'demo_news_03.svg', '2025-04-01', '08:00:00',
   'ศูนย์บริการเปิดรับรถเข้าซ่อมตามปกติตั้งแต่วันที่ 16 เมษายน',
   'PN', 'N', '', '', '', '', '', '', 'C', 'wichai', NULL, NULL, NULL),
  ('มอบหมวกกันน็อกให้นักเรียนในจังหวัดขอนแก่น',
   'โครงการขับขี่ปลอดภัย สวมหมวกกันน็อก 100%',
   'demo_news_04.svg', '2025-05-20', '09:30:00',
   'ซาร์โว มอเตอร์ ร่วมกับโรงเรียนในอำเภอเมืองขอนแก่น มอบหมวกกันน็อก 500 ใบ',
   'S', 'E', 'demo_news_04b.svg', 'demo_news_04c.svg', 'demo_news_04d.svg',
   'พร้อมอบรมการขับขี่อย่างปลอดภัยโดยทีมช่างของบริษัท', '', '', 'O', 'demo', NULL, NULL, NULL),
  ('ทำบุญทอดผ้าป่าสามัคคี สาขาอุดรธานี',
   'ร่วมบริจาคเพื่อซ่อมแซมอาคารเรียน',
   'demo_news_05.svg', '2024-12-08', '07:00:00',
   'ยอดบริจาคทั้งหมดมอบให้โรงเรียนบ้านหนองสำโรง',
   'S', 'E', '', '', '', '', '', '', 'C', 'wichai', 'suda', '2024-12-10', '16:05:00'),
  ('ไลฟ์สดแนะนำรถรุ่นใหม่ทุกวันศุกร์',
   'ติดตามได้ทางเพจของบริษัท เวลา 19.00 น.',
   'demo_news_06.svg', '2025-03-14', '19:00:00',
   'ชมรถจริงพร้อมถามตอบเรื่องไฟแนนซ์กับเจ้าหน้าที่',
   'ON', 'M', '', '', '', '', '', '', 'O', 'suda', NULL, NULL, NULL),
  ('จองคิวเข้าศูนย์บริการผ่านไลน์ได้แล้ว',
   'ไม่ต้องรอคิวนาน เลือกวันและเวลาได้เอง',
   'demo_news_07.svg', '2025-06-01', '12:00:00',
   'เพิ่มเพื่อนไลน์ของสาขาใกล้บ้าน แล้วเลือกเมนูจองคิว',
   'ON', 'SV', '', '', '', '', '', '', 'C', 'kittisak', NULL, NULL, NULL),
  ('รับสมัครช่างซ่อมรถจักรยานยนต์หลายอัตรา',
   'ประจำสาขาขอนแก่น อุดรธานี และมหาสารคาม',
   'demo_news_08.svg', '2025-06-15', '08:30:00',
   'ผู้สนใจส่งใบสมัครได้ที่สาขาใกล้บ้าน',
   'PN', 'J', '', '', '', '', '', '', 'O', 'olduser', NULL, NULL, NULL),
  ('กิจกรรมปั่นรถเพื่อการกุศล',
   'ข่าวเก่าที่ใช้รหัสประเภทซึ่งเลิกใช้แล้ว',
   '', '2023-10-21', '06:30:00',
   'รหัสประเภท OLD ไม่มีในตารางประเภทข่าว',
   'S', 'OLD', '', '', '', '', '', '', 'C', 'demo', NULL, NULL, NULL);
